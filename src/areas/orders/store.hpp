#pragma once
// The SQL of the orders area. Reads that take an id from a request are
// scoped to the caller's business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/orders/records.hpp"
#include "db/connection.hpp"

namespace plivon::orders::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// The order of the business with its customer joined (a soft-deleted order
// is not found).
Result<std::optional<OrderRow>> order_with_customer(db::Connection& conn, std::string_view id,
                                                    std::string_view business_id);
// Lines of an order, cancelled and soft-deleted ones included, oldest first.
Result<std::vector<OrderItem>> lines_of_order(db::Connection& conn, std::string_view order_id);
Result<std::vector<OrderItemAddon>> addons_of_order(db::Connection& conn, std::string_view order_id);

// The order list's filters; an absent one does not narrow the list.
struct ListFilter {
    bool unbilled = false;
    bool without_table = false;
    std::optional<std::string> table_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_date;
    std::optional<std::string> session_id;
    std::optional<std::string> statuses_json;  // a JSON array of status texts
};
Result<std::vector<OrderRow>> list_orders(db::Connection& conn, std::string_view business_id, const ListFilter& filter);

struct UnbilledCount {
    std::string table_id;
    std::int64_t cnt = 0;
};
BOOST_DESCRIBE_STRUCT(UnbilledCount, (), (table_id, cnt))
Result<std::vector<UnbilledCount>> unbilled_counts(db::Connection& conn, std::string_view business_id);

// Whether a live (not soft-deleted) order of the business has this id.
Result<bool> order_exists(db::Connection& conn, std::string_view id, std::string_view business_id);
// Whether the order of that id (a deleted one too) is of the business; none
// when no order has it.
Result<std::optional<bool>> order_in_business(db::Connection& conn, std::string_view id, std::string_view business_id);
Result<std::optional<std::string>> order_outlet(db::Connection& conn, std::string_view id);
// The status of the bill that holds the order, none when it has no bill.
Result<std::optional<std::string>> bill_status_of_order(db::Connection& conn, std::string_view order_id);
// How many line rows the order has, cancelled ones included.
Result<std::int64_t> line_count(db::Connection& conn, std::string_view order_id);

// Next number of the outlet's day; the caller's transaction gives it back on
// rollback.
Result<std::int64_t> take_daily_number(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                       std::string_view date);

struct NewOrder {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::optional<std::string> table_id;
    std::optional<std::string> customer_id;
    std::optional<std::string> session_id;
    std::string order_number;
    std::string status;
    std::string business_date;
    std::string created_by;
    std::optional<std::int64_t> guest_count;
    std::string now;
};
Result<void> insert_order(db::Connection& conn, const NewOrder& order);

struct ItemTax {
    double tax_rate = 0;
    bool tax_inclusive = false;
};
// The catalogue item's tax; none when there is no such item.
Result<std::optional<ItemTax>> item_tax(db::Connection& conn, std::string_view item_id);
Result<std::optional<std::string>> item_hsn_code(db::Connection& conn, std::string_view item_id);

struct NewLine {
    std::string id;
    std::string business_id;
    std::string order_id;
    const CreateOrderItemRequest* request = nullptr;
    double item_total = 0;
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> hsn_code;
    std::int32_t batch_number = 1;
    std::string now;
};
Result<void> insert_line(db::Connection& conn, const NewLine& line);
Result<void> insert_addon(db::Connection& conn, std::string_view id, std::string_view business_id,
                          std::string_view line_id, const CreateOrderAddonRequest& addon, std::string_view now);

// --- Changing and cancelling one line ---------------------------------------

struct LineForChange {
    double unit_price = 0;
    double quantity = 0;
    std::int64_t kot_sent = 0;
};
BOOST_DESCRIBE_STRUCT(LineForChange, (), (unit_price, quantity, kot_sent))
// The line of that order in the business (cancelled or not); values that do
// not read as numbers count as 0.
Result<std::optional<LineForChange>> line_for_change(db::Connection& conn, std::string_view line_id,
                                                     std::string_view order_id, std::string_view business_id);
Result<double> addon_sum(db::Connection& conn, std::string_view line_id);
// `announce_reduction` sets cancel_kot_sent to 0 as well.
Result<std::int64_t> update_line_quantity(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                          double quantity, double item_total, std::string_view now,
                                          bool announce_reduction);
// The kitchen flag of a line not yet cancelled; none when there is no such line.
Result<std::optional<std::int64_t>> live_line_kot_sent(db::Connection& conn, std::string_view line_id,
                                                       std::string_view order_id, std::string_view business_id);
Result<std::int64_t> cancel_line(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                 std::string_view now, bool announce);

// --- Cancel tickets ----------------------------------------------------------

Result<bool> order_of_business(db::Connection& conn, std::string_view id, std::string_view business_id);
struct LineForTicket {
    double quantity = 0;
    double unit_price = 0;
    std::int64_t batch_number = 1;
    std::int64_t kot_sent = 0;
};
BOOST_DESCRIBE_STRUCT(LineForTicket, (), (quantity, unit_price, batch_number, kot_sent))
// A line of the order not yet cancelled; unreadable values take their
// defaults (0, 0, round 1, not sent).
Result<std::optional<LineForTicket>> line_for_ticket(db::Connection& conn, std::string_view line_id,
                                                     std::string_view order_id);
// Lowers the quantity; original_quantity keeps its value or takes `before`.
Result<std::int64_t> reduce_line(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                 double quantity, double item_total, double before, std::string_view now,
                                 bool announce);
Result<std::int64_t> mark_cancel_announced(db::Connection& conn, std::string_view line_id);
// Marks the given lines of the order sent to the kitchen (only those still
// unsent); returns how many.
Result<std::int64_t> mark_lines_kot_sent(db::Connection& conn, std::string_view order_id,
                                         const std::vector<std::string>& line_ids);

// --- Discounts, void, header and status ------------------------------------

// The stored subtotal of a live order of the business.
Result<std::optional<double>> live_order_subtotal(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id);
Result<std::int64_t> set_discount(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view type, double value, double amount, std::string_view now);
// The coupon an order of the business carries (outer none: no such order).
Result<std::optional<std::optional<std::string>>> order_coupon(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id);
// Every discount off the order: the discount, coupon and loyalty columns
// reset.
Result<std::int64_t> clear_discounts(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     std::string_view now);
// The notes of a live order of the business (outer none: no such order).
Result<std::optional<std::optional<std::string>>> live_order_notes(db::Connection& conn, std::string_view id,
                                                                   std::string_view business_id);
Result<std::int64_t> void_order(db::Connection& conn, std::string_view id, std::string_view business_id,
                                std::string_view notes, std::string_view now);
// The outlet of the business's order, deleted or not (outer none: no row).
Result<std::optional<std::optional<std::string>>> order_outlet_in_business(db::Connection& conn, std::string_view id,
                                                                           std::string_view business_id);
struct HeaderChange {
    std::optional<std::string> table_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> customer_id;
    std::optional<std::string> status;
    std::optional<std::string> notes;
};
// Absent fields keep their values.
Result<std::int64_t> update_order_header(db::Connection& conn, std::string_view id, std::string_view business_id,
                                         const HeaderChange& change, std::string_view now);
Result<std::int64_t> set_order_status(db::Connection& conn, std::string_view id, std::string_view business_id,
                                      std::string_view status, std::string_view now);

// --- Totals -----------------------------------------------------------------

struct OrderScope {
    std::string business_id;
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(OrderScope, (), (business_id, outlet_id))
Result<std::optional<OrderScope>> order_scope(db::Connection& conn, std::string_view order_id);
Result<std::optional<std::string>> setting_value(db::Connection& conn, std::string_view business_id,
                                                 std::string_view key);
Result<std::optional<std::int64_t>> outlet_disable_gst(db::Connection& conn, std::string_view outlet_id,
                                                       std::string_view business_id);
struct CountedLine {
    double item_total = 0;
    double tax_rate = 0;
    std::int64_t tax_inclusive = 0;
};
BOOST_DESCRIBE_STRUCT(CountedLine, (), (item_total, tax_rate, tax_inclusive))
Result<std::vector<CountedLine>> counted_lines(db::Connection& conn, std::string_view order_id);
Result<std::optional<double>> stored_discount(db::Connection& conn, std::string_view order_id);

struct OrderFigures {
    double subtotal = 0;
    double discount = 0;
    double total_tax = 0;
    double cgst = 0;
    double sgst = 0;
    double total = 0;
};
Result<void> store_order_figures(db::Connection& conn, std::string_view order_id, const OrderFigures& f,
                                 std::string_view breakdown_json, std::string_view now);
Result<std::optional<std::string>> order_bill_id(db::Connection& conn, std::string_view order_id);
// Bill marks: one order billed on a bill; a bill's live orders paid (their
// ids); the tables of a bill's orders (deleted ones too).
Result<void> mark_billed(db::Connection& conn, std::string_view order_id, std::string_view bill_id,
                         std::string_view business_id, std::string_view now);
Result<std::vector<std::string>> live_bill_order_ids(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id);
Result<void> mark_bill_paid(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                            std::string_view now);
Result<std::vector<std::string>> bill_tables(db::Connection& conn, std::string_view bill_id,
                                             std::string_view business_id);

// The money figures of a bill's live orders, summed (0 without any).
struct BillOrderSums {
    double subtotal = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
};
BOOST_DESCRIBE_STRUCT(BillOrderSums, (),
                      (subtotal, discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount))
Result<BillOrderSums> bill_order_sums(db::Connection& conn, std::string_view bill_id);

// The bill's orders (those whose bill_id is the bill, and those its
// `order_ids` array lists) moved to a business date and session; orders
// already on both are left alone and not counted. No other column changes.
Result<std::int64_t> move_bill_orders_day(db::Connection& conn, std::string_view bill_id,
                                          std::string_view business_date, std::string_view session_id);

}  // namespace plivon::orders::store
