/*
 * Holds the SQL for stored alerts, assembled from fixed fragments with the values bound as
 * parameters. Statements for a caller share the visibility clause, which opens the WHERE and takes
 * ?1 to ?3; what follows it must start with AND and number its own parameters from ?4. The
 * evaluator's and system statements work across businesses and carry no such clause. Writes return
 * the number of rows touched, which the service uses to detect a missing row or a duplicate.
 */
#include "areas/notifications/store.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace plivon::notifications::store {
namespace {

// A row as its JSON object, built by SQLite with the keys in column order;
// `params` is the stored object (an unreadable one reads as {}).
constexpr std::string_view kSelectJson =
    "SELECT json_object('id', id, 'business_id', business_id, 'outlet_id', outlet_id, 'type', type, "
    "'severity', severity, 'dedupe_key', dedupe_key, 'params', CASE WHEN json_valid(params) AND "
    "json_type(params) = 'object' THEN json(params) ELSE json('{}') END, 'subject_type', subject_type, "
    "'subject_id', subject_id, 'link', link, 'required_perm', required_perm, 'created_at', created_at, "
    "'updated_at', updated_at, 'resolved_at', resolved_at, 'read_at', read_at, 'read_by', read_by, "
    "'dismissed_at', dismissed_at, 'dismissed_by', dismissed_by) FROM notifications";

// The visible rows: ?1 the business, ?2 1 for all permissions, ?3 the
// caller's permissions as a JSON array.
constexpr std::string_view kVisible =
    " WHERE business_id = ?1 AND (required_perm IS NULL OR ?2 = 1 OR required_perm IN (SELECT value FROM "
    "json_each(?3)))";
// Starts with AND, so it can only follow a clause that already opened the WHERE.
constexpr std::string_view kLive = " AND resolved_at IS NULL AND dismissed_at IS NULL";

// Only these fixed texts enter the statements.
std::string_view status_filter(ListStatus status) {
    switch (status) {
        case ListStatus::open: return kLive;
        case ListStatus::unread: return " AND resolved_at IS NULL AND dismissed_at IS NULL AND read_at IS NULL";
        case ListStatus::read: return " AND resolved_at IS NULL AND dismissed_at IS NULL AND read_at IS NOT NULL";
        // Dismissed and resolved are independent stamps: a row that has both appears under each of
        // these two filters, and under neither open, unread nor read.
        case ListStatus::dismissed: return " AND dismissed_at IS NOT NULL";
        case ListStatus::resolved: return " AND resolved_at IS NOT NULL";
        case ListStatus::all: return "";
    }
    // Reached only for a value outside the enum, which then reads as open.
    return kLive;
}

// Column names cannot be bound as parameters, so they come from these two fixed choices.
std::string_view at_column(Stamp stamp) { return stamp == Stamp::read ? "read_at" : "dismissed_at"; }
std::string_view by_column(Stamp stamp) { return stamp == Stamp::read ? "read_by" : "dismissed_by"; }

std::string text(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s += p;
    return s;
}

}  // namespace

Result<std::vector<std::string>> list_visible(db::Connection& conn, const Visibility& v, ListStatus status,
                                              const std::optional<std::string>& outlet_id, std::int64_t limit) {
    // Without an outlet in the query the first test lets every row through. With one, rows that
    // belong to no outlet still show, so business-wide notices are not hidden. The id breaks ties
    // between rows of equal created_at, as one pass stamps all its rows alike, and so keeps the
    // order steady under the limit.
    const std::string sql = text({kSelectJson, kVisible, status_filter(status),
                                  " AND (?4 IS NULL OR outlet_id = ?4 OR outlet_id IS NULL)",
                                  " ORDER BY created_at DESC, id DESC LIMIT ?5"});
    return conn.query_all<std::string>(sql, v.business_id, v.all, v.permissions, outlet_id, limit);
}

Result<std::int64_t> count_unread(db::Connection& conn, const Visibility& v) {
    return conn.query_scalar<std::int64_t>(text({"SELECT COUNT(*) FROM notifications", kVisible, kLive,
                                                 " AND read_at IS NULL"}),
                                           v.business_id, v.all, v.permissions);
}

// Applies no visibility test, so the caller must have checked access to the id first.
Result<std::optional<std::string>> row_json(db::Connection& conn, std::string_view id) {
    return conn.query_one<std::string>(text({kSelectJson, " WHERE id = ?"}), id);
}

Result<std::int64_t> stamp_one(db::Connection& conn, Stamp stamp, const Visibility& v, std::string_view now,
                               std::string_view by, std::string_view id) {
    const std::string_view at = at_column(stamp);
    const std::string_view who = by_column(stamp);
    // COALESCE keeps the first stamp: if one user reads the row at 10:00 and another at 10:05,
    // read_at and read_by stay with the first while updated_at moves to 10:05. The row still
    // counts as changed, so a repeat is not mistaken for a missing id. Resolved rows can be
    // stamped too.
    const std::string sql = text({"UPDATE notifications SET ", at, " = COALESCE(", at, ", ?4), ", who, " = COALESCE(",
                                  who, ", ?5), updated_at = ?4", kVisible, " AND id = ?6"});
    return conn.execute(sql, v.business_id, v.all, v.permissions, now, by, id);
}

Result<std::int64_t> stamp_all(db::Connection& conn, Stamp stamp, const Visibility& v, std::string_view now,
                               std::string_view by) {
    const std::string_view at = at_column(stamp);
    const std::string_view who = by_column(stamp);
    // Touches only live rows that lack the stamp, so plain assignment overwrites nothing and the
    // count is that of rows newly stamped. For dismissing, the live filter already asks for an
    // empty dismissed_at.
    const std::string sql = text({"UPDATE notifications SET ", at, " = ?4, ", who, " = ?5, updated_at = ?4", kVisible,
                                  kLive, stamp == Stamp::read ? " AND read_at IS NULL" : ""});
    return conn.execute(sql, v.business_id, v.all, v.permissions, now, by);
}

// Levels still at the epoch time are the placeholders and are left out. The join also matches the
// business, so a level never takes its name from another business's item.
Result<std::vector<AlertLevel>> levels_at_or_below_reorder(db::Connection& conn) {
    return conn.query_all<AlertLevel>(
        "SELECT l.business_id AS business_id, l.outlet_id AS outlet_id, l.item_id AS item_id, "
        "i.name AS item_name, l.unit AS unit, l.current_quantity AS current_quantity, "
        "l.min_quantity AS min_quantity FROM inventory_levels l "
        "JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
        "WHERE i.deleted_at IS NULL AND l.outlet_id IS NOT NULL AND l.min_quantity IS NOT NULL "
        "AND l.updated_at > '1970-01-01T00:00:00Z' AND l.current_quantity <= l.min_quantity");
}

// Filters on resolved_at alone so that dismissed rows come back as well. The two types keep system
// notices out of the comparison, which would otherwise resolve them as conditions no longer
// wanted.
Result<std::vector<OpenAlert>> open_stock_alerts(db::Connection& conn) {
    return conn.query_all<OpenAlert>(
        "SELECT id, business_id, dedupe_key FROM notifications WHERE resolved_at IS NULL "
        "AND type IN ('stock.low', 'stock.out_of_stock')");
}

// The last test keeps the time of an earlier resolve and makes a repeat return 0.
Result<std::int64_t> resolve(db::Connection& conn, std::string_view id, std::string_view now) {
    return conn.execute("UPDATE notifications SET resolved_at = ?, updated_at = ? WHERE id = ? AND resolved_at IS NULL",
                        now, now, id);
}

// OR IGNORE turns a clash with the live dedupe index into 0 rows, so one duplicate does not fail
// the whole pass. The row asks for stock:view, which the visibility clause then checks.
Result<std::int64_t> raise_stock_alert(db::Connection& conn, std::string_view id, const NewStockAlert& a,
                                       std::string_view now) {
    return conn.execute(
        "INSERT OR IGNORE INTO notifications (id, business_id, outlet_id, type, severity, dedupe_key, params, "
        "subject_type, subject_id, link, required_perm, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'item', ?8, '/inventory', 'stock:view', ?9, ?9)",
        id, a.business_id, a.outlet_id, a.type, a.severity, a.dedupe_key, a.params, a.item_id, now);
}

Result<std::vector<std::string>> business_ids(db::Connection& conn) {
    return conn.query_all<std::string>("SELECT id FROM businesses ORDER BY id");
}

// Names neither an outlet nor a required permission, so the notice passes the outlet filter and is
// open to callers of any role. A repeat of a live notice returns 0.
Result<std::int64_t> raise_system_alert(db::Connection& conn, std::string_view id, std::string_view business_id,
                                        std::string_view type, std::string_view severity, std::string_view dedupe_key,
                                        std::string_view params, std::string_view now) {
    return conn.execute(
        "INSERT OR IGNORE INTO notifications (id, business_id, type, severity, dedupe_key, params, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        id, business_id, type, severity, dedupe_key, params, now);
}

}  // namespace plivon::notifications::store
