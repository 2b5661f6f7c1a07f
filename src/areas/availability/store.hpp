#pragma once
// The availability statements. Each runs on the connection it is given and
// binds every value; only placeholder counts and the fixed list of count
// movements are spliced into the text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include "areas/availability/service.hpp"

#include "db/connection.hpp"

namespace plivon::availability::store {

// One row per live item of the business (or of `item_ids`): the manual
// statement that applies, the counted quantity at the outlet and the item's
// own oversell setting.
std::expected<std::vector<AvailabilityRow>, db::DbError> availability_rows(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date, const std::optional<std::vector<std::string>>& item_ids);

// The stored "allow_negative_stock" value (none: no row or NULL).
std::expected<std::optional<std::string>, db::DbError> allow_negative_stock_text(db::Connection& conn,
                                                                                 std::string_view business_id);

struct HeldLineRow {
    std::string held_order_id;
    std::string item_id;
    std::optional<double> quantity;
    std::optional<std::string> held_by;
    std::optional<std::string> held_by_name;
    std::string keeps_stock_until;
};
BOOST_DESCRIBE_STRUCT(HeldLineRow, (), (held_order_id, item_id, quantity, held_by, held_by_name, keeps_stock_until))

// Of `item_ids`, or of every item when it is null (as reserved_rows).
std::expected<std::vector<HeldLineRow>, db::DbError> held_line_rows(db::Connection& conn, std::string_view business_id,
                                                                    std::string_view outlet_id,
                                                                    const std::vector<std::string>* item_ids,
                                                                    const std::optional<std::string>& daily_item_date,
                                                                    SystemTime now);

struct HeldSumRow {
    std::string item_id;
    std::optional<double> quantity;
};
BOOST_DESCRIBE_STRUCT(HeldSumRow, (), (item_id, quantity))

struct HolderSumRow {
    std::string item_id;
    std::string holder_id;
    std::optional<std::string> bill_id;
    std::optional<double> quantity;
};
BOOST_DESCRIBE_STRUCT(HolderSumRow, (), (item_id, holder_id, bill_id, quantity))

// One line that an open order or bill holds (holding_lines_query).
struct HoldingLineRow {
    std::string item_id;
    std::optional<double> quantity;
};
BOOST_DESCRIBE_STRUCT(HoldingLineRow, (), (item_id, quantity))
std::expected<std::vector<HoldingLineRow>, db::DbError> holding_line_rows(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::optional<std::string>& daily_item_date, SystemTime now);

template <typename Row>
std::expected<std::vector<Row>, db::DbError> reserved_rows(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id,
                                                           const std::vector<std::string>* item_ids,
                                                           const std::optional<std::string>& daily_item_date,
                                                           SystemTime now);

// When the outlet's held orders and just-paid bills would next hold other
// stock with no write (see StockTimeBounds), from the clock the held-stock
// statements were given.
std::expected<StockTimeBounds, db::DbError> stock_time_bounds(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, const StockClock& clock);

// Whether the outlet's stock is entered in the cloud ("stock_entry" of its
// settings is the text "cloud").
std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id);

// The item's name in the business (none: no such item).
std::expected<std::optional<std::string>, db::DbError> item_name(db::Connection& conn, std::string_view item_id,
                                                                 std::string_view business_id);

// The manual statement of one outlet, item and business date: inserted, or
// the existing row's in_stock and updated_at overwritten. Returns the row's
// id (the first one's on a repeat).
struct ItemStockWrite {
    std::string_view id;
    std::string_view business_id;
    std::string_view outlet_id;
    std::string_view item_id;
    std::string_view date;
    bool in_stock = true;
    std::string_view written_at;
};
std::expected<std::string, db::DbError> upsert_item_stock(db::Connection& conn, const ItemStockWrite& row);

// The business of the item with this id, whatever its deletion (none: no
// such item).
std::expected<std::optional<std::string>, db::DbError> item_business(db::Connection& conn, std::string_view item_id);

// The bill number of a holder that is a bill, and the table of one of its
// orders (or of the order itself).
struct HolderDetail {
    std::optional<std::string> bill_number;
    std::optional<std::string> table_number;
};
BOOST_DESCRIBE_STRUCT(HolderDetail, (), (bill_number, table_number))
std::expected<HolderDetail, db::DbError> holder_detail(db::Connection& conn, std::string_view holder_id);

}  // namespace plivon::availability::store
