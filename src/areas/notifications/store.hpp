#pragma once
// The SQL of stored alerts: the lists and stamps a caller sees (every
// statement bound to what the caller may see) and the evaluator's reads
// and writes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::notifications::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// Which rows a caller may see: every row of the business whose required
// permission the caller holds (`all` 1 for owners and admins, who hold all);
// `permissions` is the caller's permissions as a JSON array.
struct Visibility {
    std::string business_id;
    int all = 0;
    std::string permissions;
};

// The list's statuses: open (neither resolved nor dismissed), unread, read,
// dismissed, resolved, all.
enum class ListStatus { open, unread, read, dismissed, resolved, all };

// The two stamps a caller sets: read_at/read_by, dismissed_at/dismissed_by.
enum class Stamp { read, dismissed };

// The visible rows of a status, newest first, each as its JSON object text
// (see records.hpp); `outlet_id` keeps that outlet's rows and those of no
// outlet.
Result<std::vector<std::string>> list_visible(db::Connection& conn, const Visibility& v, ListStatus status,
                                              const std::optional<std::string>& outlet_id, std::int64_t limit);
// The visible live rows not read yet.
Result<std::int64_t> count_unread(db::Connection& conn, const Visibility& v);
// One row as its JSON object text.
Result<std::optional<std::string>> row_json(db::Connection& conn, std::string_view id);
// Sets the stamp of one visible row (an earlier stamp and its author stay);
// the number of rows found (0 or 1).
Result<std::int64_t> stamp_one(db::Connection& conn, Stamp stamp, const Visibility& v, std::string_view now,
                               std::string_view by, std::string_view id);
// Sets the stamp of every visible live row (marking read skips rows already
// read); the number of rows changed.
Result<std::int64_t> stamp_all(db::Connection& conn, Stamp stamp, const Visibility& v, std::string_view now,
                               std::string_view by);

// --- the evaluator ---------------------------------------------------------

// A watched level at or below its reorder level (placeholder levels, levels
// of no outlet and deleted items left out).
struct AlertLevel {
    std::string business_id;
    std::string outlet_id;
    std::string item_id;
    std::string item_name;
    std::string unit;
    double current_quantity = 0;
    double min_quantity = 0;
};
BOOST_DESCRIBE_STRUCT(AlertLevel, (),
                      (business_id, outlet_id, item_id, item_name, unit, current_quantity, min_quantity))

// An unresolved stock alert (live or dismissed).
struct OpenAlert {
    std::string id;
    std::string business_id;
    std::string dedupe_key;
};
BOOST_DESCRIBE_STRUCT(OpenAlert, (), (id, business_id, dedupe_key))

// A stock alert a pass wants raised.
struct NewStockAlert {
    std::string business_id;
    std::string outlet_id;
    std::string item_id;
    std::string type;
    std::string severity;
    std::string dedupe_key;
    std::string params;  // a JSON object
};

Result<std::vector<AlertLevel>> levels_at_or_below_reorder(db::Connection& conn);
Result<std::vector<OpenAlert>> open_stock_alerts(db::Connection& conn);
// Resolves an unresolved row; the number of rows changed (0 or 1).
Result<std::int64_t> resolve(db::Connection& conn, std::string_view id, std::string_view now);
// Raises an item's stock alert (linked to the inventory, for those who may
// view stock); the live dedupe index keeps a second live row out. The number
// of rows inserted (0 or 1).
Result<std::int64_t> raise_stock_alert(db::Connection& conn, std::string_view id, const NewStockAlert& alert,
                                       std::string_view now);

// --- alerts of the system ---------------------------------------------------

// Every business of the database, by id.
Result<std::vector<std::string>> business_ids(db::Connection& conn);
// Raises an alert of the system for one business, seen by all its callers;
// the live dedupe index keeps a second live row out. The number of rows
// inserted (0 or 1).
Result<std::int64_t> raise_system_alert(db::Connection& conn, std::string_view id, std::string_view business_id,
                                        std::string_view type, std::string_view severity, std::string_view dedupe_key,
                                        std::string_view params, std::string_view now);

}  // namespace plivon::notifications::store
