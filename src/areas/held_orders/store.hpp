#pragma once
// The held-order statements. Each runs on the connection or transaction it
// is given and binds every value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/held_orders/records.hpp"
#include "db/connection.hpp"

namespace plivon::held_orders::store {

// The hold with this id in the business and outlet (none: not there).
std::expected<std::optional<HeldOrder>, db::DbError> find(db::Connection& conn, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view id);

// The outlet's holds that are not resumed, most recently held first.
std::expected<std::vector<HeldOrder>, db::DbError> list_unresumed(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view outlet_id);
// Every hold of the outlet, oldest first.
std::expected<std::vector<HeldOrder>, db::DbError> list_all(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id);

// Deletes holds (of every business) resumed before the cut-off, lines first.
std::expected<void, db::DbError> purge_resumed_before(db::Connection& conn, std::string_view cutoff);

struct NewHold {
    std::string_view id;
    std::string_view business_id;
    std::string_view outlet_id;
    std::optional<std::string> customer_id;
    std::string_view customer_name;
    std::string_view cart;
    std::string_view held_by;
    std::optional<std::string> held_by_name;
    std::string_view held_at;
    std::string_view keeps_stock_until;
    std::string_view business_date;
};
// 1 when inserted, 0 when the id is taken.
std::expected<std::int64_t, db::DbError> insert_hold(db::Connection& conn, const NewHold& hold);
// Adds the line only when the item is one of the business's.
std::expected<void, db::DbError> insert_line(db::Connection& conn, std::string_view hold_id, std::string_view item_id,
                                             double quantity, std::string_view business_id);

// The stored "held_order_keep_minutes" text (none: no row or NULL).
std::expected<std::optional<std::string>, db::DbError> keep_minutes_text(db::Connection& conn,
                                                                         std::string_view business_id);

struct LineSum {
    std::string item_id;
    std::optional<double> quantity;
};
BOOST_DESCRIBE_STRUCT(LineSum, (), (item_id, quantity))
// One line per item, in the order the items first appear in the cart.
std::expected<std::vector<LineSum>, db::DbError> lines_in_cart_order(db::Connection& conn, std::string_view hold_id);
// The stored rows as they are.
std::expected<std::vector<LineSum>, db::DbError> lines(db::Connection& conn, std::string_view hold_id);

struct ResumeMark {
    std::string_view id;
    std::string_view resumed_at;
    std::string_view resumed_by;
    std::optional<std::string> resume_key;
    std::string_view resume_short;
};
// 1 when marked, 0 when another request resumed or removed it first.
std::expected<std::int64_t, db::DbError> mark_resumed(db::Connection& conn, const ResumeMark& mark);

// Deletes the holder's own hold unless it was resumed; the number deleted.
std::expected<std::int64_t, db::DbError> delete_own_unresumed(db::Connection& conn, std::string_view id,
                                                              std::string_view held_by);
// The hold's lines, then the hold.
std::expected<void, db::DbError> delete_held_order(db::Connection& conn, std::string_view id);
std::expected<void, db::DbError> delete_lines(db::Connection& conn, std::string_view id);

std::expected<void, db::DbError> release(db::Connection& conn, std::string_view business_id, std::string_view id,
                                         std::string_view released_at, std::string_view released_by,
                                         const std::optional<std::string>& released_by_name);

}  // namespace plivon::held_orders::store
