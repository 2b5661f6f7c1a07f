#pragma once
// The statements of kitchen and receipt printing. Those of a kitchen ticket
// run on the connection its step borrowed once for all its reads; the
// receipts' borrow a pooled connection each. No connection is held while a
// printer is busy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/error.hpp"
#include "drivers/printer.hpp"

namespace plivon::db {
class Connection;
class DbPool;
}  // namespace plivon::db

namespace plivon::printing::store {

using drivers::OutletPrinter;
template <typename T>
using DbResult = std::expected<T, db::DbError>;

// --- orders ---------------------------------------------------------------

// The order's outlet when the order is the business's: none when there is
// no such order, an empty inner optional when it has no outlet.
DbResult<std::optional<std::optional<std::string>>> order_outlet_in_business(db::Connection& conn,
                                                                             std::string_view order_id,
                                                                             std::string_view business_id);
DbResult<bool> order_exists_in_business(db::DbPool& pool, std::string_view order_id, std::string_view business_id);
DbResult<bool> bill_exists_in_business(db::DbPool& pool, std::string_view bill_id, std::string_view business_id);
// The order's outlet; none for no row, NULL or a failed read.
std::optional<std::string> order_outlet(db::Connection& conn, std::string_view order_id);
std::optional<std::string> order_outlet(db::DbPool& pool, std::string_view order_id);

// A line on its way to the kitchen.
struct KotLineDbRow {
    std::string id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    std::optional<std::string> printer_group_id;
    std::optional<std::string> notes;
    double unit_price = 0;
    std::int64_t batch_number = 0;
    std::optional<double> original_quantity;
    std::optional<std::string> cancelled_at;
};
BOOST_DESCRIBE_STRUCT(KotLineDbRow, (),
                      (id, item_name, variant_name, quantity, printer_group_id, notes, unit_price, batch_number,
                       original_quantity, cancelled_at))

DbResult<std::vector<KotLineDbRow>> unsent_lines(db::Connection& conn, std::string_view order_id);
// Every line of the listed batches, oldest first.
DbResult<std::vector<KotLineDbRow>> batch_lines(db::Connection& conn, std::string_view order_id,
                                                const std::vector<std::int64_t>& batches);
// The add-on names of a line; empty when the read fails.
std::vector<std::string> addon_names(db::Connection& conn, std::string_view line_id);

struct KotHeader {
    std::string order_number;
    std::string table_number;
};
BOOST_DESCRIBE_STRUCT(KotHeader, (), (order_number, table_number))
// None when the statement fails, finds no row or a value is unreadable.
std::optional<KotHeader> kot_header(db::Connection& conn, std::string_view order_id);

// --- printers ---------------------------------------------------------------

// "("name", "type", flag)" of every printer of the outlet and every shared one.
std::string outlet_printer_summary(db::Connection& conn, std::string_view business_id, std::string_view outlet_id);
// An active receipt printer of the outlet or a shared one, else (without an
// outlet or when none matches) any active receipt printer of the business.
std::optional<OutletPrinter> find_receipt_printer(db::DbPool& pool, std::string_view business_id,
                                                  std::optional<std::string_view> outlet_id);
// The drawer's printer: with an outlet, only that outlet's or a shared one.
DbResult<std::optional<OutletPrinter>> drawer_receipt_printer(db::DbPool& pool, std::string_view business_id,
                                                              std::optional<std::string_view> outlet_id);

}  // namespace plivon::printing::store
