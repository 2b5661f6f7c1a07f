// The shared reads of bills and their parts, the bill audit row, the stock
// task of a paid bill and the BillWithOrders writer.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/stock_deduction/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/money.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {
namespace {

// The creator's name: a staff member's, else a user's.
constexpr std::string_view kCreatorJoins =
    " LEFT JOIN staff_members sm ON bi.created_by_member_biz_id = sm.id"
    " LEFT JOIN users u ON bi.created_by_member_biz_id = u.id";

// The read-back columns of `bi`; the record's other columns as NULL, so a
// reply built from it leaves their keys out.
constexpr std::string_view kReadBackColumns =
    "bi.id, bi.business_id, bi.outlet_id, bi.table_id, bi.table_display, bi.bill_number, bi.subtotal, "
    "bi.discount_amount, bi.total_tax_amount, bi.cgst_amount, bi.sgst_amount, bi.total_amount, bi.paid_amount, "
    "bi.status, bi.business_date, bi.session_id, bi.created_at, bi.updated_at, bi.created_by_member_biz_id, "
    "bi.updated_by_member_biz_id, bi.deferred_at, COALESCE(sm.name, u.name) AS created_by_name";

// These are the five header columns as NULL, under the same names that read_bill_with_header fills
// from the business and the outlet. A query without those joins can thus still be read into a
// Bill.
constexpr std::string_view kNoHeader =
    "NULL AS business_name, NULL AS outlet_name, NULL AS address, NULL AS phone, NULL AS gstin";

// A value read as a real: integers converted, anything else 0.
std::string real_or_zero(std::string_view column) {
    // The check looks at the stored type, not the content: the integer 5 gives 5.0, while the text
    // '12.5' and NULL both give 0.0. The alias repeats the column's own name, so the result lands
    // in the field of that name. The name is pasted into the SQL as it is, so pass only column
    // names fixed in the code.
    return fmt::format("CASE WHEN typeof({0}) IN ('real', 'integer') THEN CAST({0} AS REAL) ELSE 0.0 END AS {0}",
                       column);
}

// One row of orders_sql, with the fields named and ordered as its columns. Keep the select, this
// struct and the describe list below in step when a column is added or dropped.
struct OrderRow {
    std::string id;
    std::string order_number;
    double subtotal = 0;
    std::string discount_type;
    double discount_value = 0;
    double discount_amount = 0;
    double total_tax_amount = 0;
    double cgst_amount = 0;
    double sgst_amount = 0;
    double total_amount = 0;
    // JSON still as text; load_bill_orders parses it. Unset when the column holds anything but
    // text.
    std::optional<std::string> tax_breakdown;
};
BOOST_DESCRIBE_STRUCT(OrderRow, (),
                      (id, order_number, subtotal, discount_type, discount_value, discount_amount, total_tax_amount,
                       cgst_amount, sgst_amount, total_amount, tax_breakdown))

struct LineRow {
    std::string id;
    // The optional fields are unset when the column holds something other than text, so a wrongly
    // typed value does not fail the read of the whole line.
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    double unit_price = 0;
    double item_total = 0;
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(LineRow, (),
                      (id, item_id, variant_id, item_name, variant_name, quantity, unit_price, item_total, tax_rate,
                       tax_inclusive, notes))

struct AddonRow {
    // The key load_bill_addons groups by. It does not go into the BillLineAddon itself.
    std::string order_item_id;
    std::string id;
    std::optional<std::string> addon_id;
    std::string addon_name;
    double price = 0;
};
BOOST_DESCRIBE_STRUCT(AddonRow, (), (order_item_id, id, addon_id, addon_name, price))

const std::string& orders_sql() {
    // Built once, on the first call, and shared from then on. The order's subtotal, tax and total
    // are selected as stored, while the discount and the CGST and SGST figures pass through
    // real_or_zero. A discount type that is not text reads as 'fixed'.
    static const std::string sql = fmt::format(
        "SELECT id, order_number, subtotal, "
        "CASE WHEN typeof(discount_type) = 'text' THEN discount_type ELSE 'fixed' END AS discount_type, "
        "{}, {}, total_tax_amount, {}, {}, total_amount, "
        "CASE WHEN typeof(tax_breakdown) = 'text' THEN tax_breakdown END AS tax_breakdown "
        "FROM orders WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
        real_or_zero("discount_value"), real_or_zero("discount_amount"), real_or_zero("cgst_amount"),
        real_or_zero("sgst_amount"));
    return sql;
}

const std::string& lines_sql() {
    // Cancelled lines and lines with a quantity of zero or less are left out. load_bill_addons
    // repeats this condition in its own query, so change both together, or addons are read for
    // lines the reply does not show.
    static const std::string sql = fmt::format(
        "SELECT id, CASE WHEN typeof(item_id) = 'text' THEN item_id END AS item_id, "
        "CASE WHEN typeof(variant_id) = 'text' THEN variant_id END AS variant_id, item_name, "
        "CASE WHEN typeof(variant_name) = 'text' THEN variant_name END AS variant_name, {}, {}, {}, {}, "
        "CASE WHEN typeof(tax_inclusive) = 'integer' THEN tax_inclusive <> 0 ELSE 0 END AS tax_inclusive, "
        "CASE WHEN typeof(notes) = 'text' THEN notes END AS notes "
        "FROM order_items WHERE order_id = ? AND cancelled_at IS NULL AND quantity > 0",
        real_or_zero("quantity"), real_or_zero("unit_price"), real_or_zero("item_total"), real_or_zero("tax_rate"));
    return sql;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard reads

std::expected<std::optional<Bill>, db::DbError> read_bill_back(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id) {
    // There is no test on deleted_at, so a soft-deleted bill is read back as well. The result has
    // two layers: an error means the query failed, an empty optional means this business has no
    // bill with the id.
    static const std::string sql = fmt::format(
        "SELECT {}, {}, NULL AS order_ids FROM bills bi{} WHERE bi.id = ? AND bi.business_id = ?", kReadBackColumns,
        kNoHeader, kCreatorJoins);
    return conn.query_one<Bill>(sql, bill_id, business_id);
}

std::expected<std::optional<Bill>, db::DbError> read_bill_full(db::Connection& conn, std::string_view bill_id,
                                                               std::string_view business_id, bool live_only) {
    // `bi.*` brings every column of bills, unlike the fixed list of the read-back. With
    // `live_only` false a deleted bill is returned too, which lets payment taking answer that it
    // is not open instead of not found.
    static const std::string all = fmt::format(
        "SELECT bi.*, COALESCE(sm.name, u.name) AS created_by_name, {} FROM bills bi{} "
        "WHERE bi.id = ? AND bi.business_id = ?",
        kNoHeader, kCreatorJoins);
    // Appending works because the WHERE clause comes last in the first text, and both texts take
    // the same two parameters in the same order.
    static const std::string live = all + " AND bi.deleted_at IS NULL";
    return conn.query_one<Bill>(live_only ? live : all, bill_id, business_id);
}

std::expected<std::optional<Bill>, db::DbError> read_bill_with_header(db::Connection& conn, std::string_view bill_id,
                                                                      std::string_view business_id) {
    // The join to businesses is an inner one, so a bill whose business row is gone reads as not
    // found. The outlet is optional: without it the name and phone are NULL and the address comes
    // from the business. An outlet address that is an empty string is not NULL and therefore still
    // wins over the business address.
    static const std::string sql = fmt::format(
        "SELECT {}, b.name AS business_name, o.name AS outlet_name, COALESCE(o.address, b.address) AS address, "
        "o.phone AS phone, b.gstin AS gstin, NULL AS order_ids "
        "FROM bills bi JOIN businesses b ON bi.business_id = b.id LEFT JOIN outlets o ON bi.outlet_id = o.id{} "
        "WHERE bi.id = ? AND bi.business_id = ? AND bi.deleted_at IS NULL",
        kReadBackColumns, kCreatorJoins);
    return conn.query_one<Bill>(sql, bill_id, business_id);
}

std::expected<AddonMap, db::DbError> load_bill_addons(db::Connection& conn, std::string_view order_id) {
    // One query fetches the addons of the whole order, instead of one query per line.
    auto rows = conn.query_all<AddonRow>(
        "SELECT a.order_item_id, a.id, a.addon_id, a.addon_name, a.price FROM order_item_addons a "
        "JOIN order_items oi ON oi.id = a.order_item_id "
        "WHERE oi.order_id = ? AND oi.cancelled_at IS NULL AND oi.quantity > 0",
        order_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    AddonMap map;
    for (AddonRow& row : *rows) {
        // The key is created on the first addon of a line, so a line without addons has no entry
        // in the map. The key is copied, and the other texts are moved out of the row.
        map[row.order_item_id].push_back(
            BillLineAddon{std::move(row.id), std::move(row.addon_id), std::move(row.addon_name), row.price});
    }
    return map;
}

// Writes on the connection it is given, so inside a transaction the audit row is committed or
// rolled back together with the change it records. The time comes from the caller, which can use
// the same stamp for both.
std::expected<void, db::DbError> write_bill_audit(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view bill_id,
                                                  std::string_view action, std::string_view actor_id,
                                                  std::string_view created_at) {
    auto r = conn.execute(
        "INSERT INTO audit_log (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, created_at) "
        "VALUES (?, ?, ?, 'bill', ?, ?, ?, ?)",
        base::new_uuid_v4(), business_id, outlet_id, bill_id, action, actor_id, created_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The texts are taken by value and moved on, so the caller's own strings need not outlive the
// call. Nothing is returned, so a caller learns of no failure here. The payment code calls it
// after its transaction has succeeded, never from inside it.
void bill_stock_deduction_task(const runtime::AppState& state, std::string business_id, std::string bill_id,
                               std::string outlet_id, SystemTime now) {
    stock_deduction::start_bill_inventory_deduction(state, std::move(business_id), std::move(bill_id),
                                                    std::move(outlet_id), now);
}

// Adds three keys to the bill's own object: {"id":"b1"} loses its brace and becomes
// {"id":"b1","orders":[],"order_ids":[],"payments":[]}. The leading comma needs a bill that writes
// at least one key. The reads behind these replies select order_ids as NULL, so the bill leaves
// that key out and it is not written twice.
std::string bill_with_orders_json(const BillWithOrders& reply) {
    std::string out = json::to_json(reply.bill);
    out.pop_back();  // the bill's closing brace
    out.append(",\"orders\":");
    json::write(out, reply.orders);
    out.append(",\"order_ids\":");
    json::write(out, reply.order_ids);
    out.append(",\"payments\":");
    json::write(out, reply.payments);
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------------------
// Reads of the routes

namespace store {

// Runs one query for the orders and then two for each order, so a bill with 3 orders takes 7
// queries on the same connection. The first failure ends the load with its error, and no partial
// list is returned. `log_progress` changes only what is logged.
Result<std::vector<BillOrder>> load_bill_orders(db::Connection& conn, std::string_view bill_id,
                                                std::string_view business_id, bool log_progress) {
    auto orders = conn.query_all<OrderRow>(orders_sql(), bill_id, business_id);
    if (!orders) return std::unexpected(std::move(orders.error()));
    std::vector<BillOrder> out;
    out.reserve(orders->size());
    for (OrderRow& o : *orders) {
        if (log_progress) log::info(store::kLogTarget, "Loading items for order {} in bill {}", o.id, bill_id);
        auto lines = conn.query_all<LineRow>(lines_sql(), o.id);
        if (!lines) {
            if (log_progress)
                log::error(store::kLogTarget, "Failed to load items for order {}: {}", o.id, lines.error().text());
            return std::unexpected(std::move(lines.error()));
        }
        if (log_progress) log::info(store::kLogTarget, "Found {} items for order {}", lines->size(), o.id);
        auto addons = load_bill_addons(conn, o.id);
        if (!addons) {
            if (log_progress)
                log::error(store::kLogTarget, "Failed to load addons for order {}: {}", o.id, addons.error().text());
            return std::unexpected(std::move(addons.error()));
        }
        BillOrder order;
        // The id is moved only now, because the queries and log lines above still needed it.
        order.id = std::move(o.id);
        order.order_number = std::move(o.order_number);
        order.subtotal = o.subtotal;
        order.discount_type = std::move(o.discount_type);
        order.discount_value = o.discount_value;
        order.discount_amount = o.discount_amount;
        order.total_tax_amount = o.total_tax_amount;
        order.cgst_amount = o.cgst_amount;
        order.sgst_amount = o.sgst_amount;
        order.total_amount = o.total_amount;
        if (o.tax_breakdown) {
            // The last argument turns exceptions off. Text that is not valid JSON leaves the
            // breakdown unset, and the order is still returned.
            auto parsed = nlohmann::json::parse(*o.tax_breakdown, nullptr, false);
            if (!parsed.is_discarded()) order.tax_breakdown = std::move(parsed);
        }
        for (LineRow& l : *lines) {
            // Filled by position, so the values must follow the field order of BillLine. The last
            // one, the addons, starts unset.
            BillLine line{std::move(l.id),
                          std::move(l.item_id),
                          std::move(l.variant_id),
                          std::move(l.item_name),
                          std::move(l.variant_name),
                          l.quantity,
                          l.unit_price,
                          l.item_total,
                          l.tax_rate,
                          l.tax_inclusive,
                          std::move(l.notes),
                          std::nullopt};
            // Looks up by line.id because l.id has already been moved from. A line without addons
            // keeps the field unset rather than holding an empty list.
            if (auto found = addons->find(line.id); found != addons->end()) line.addons = std::move(found->second);
            order.items.push_back(std::move(line));
        }
        out.push_back(std::move(order));
    }
    return out;
}

Result<std::vector<BillPaymentBrief>> live_payments(db::Connection& conn, std::string_view bill_id,
                                                    std::string_view business_id) {
    // Oldest payment first, with soft-deleted payments left out.
    return conn.query_all<BillPaymentBrief>(
        "SELECT id, amount, payment_method, created_at FROM bill_payments "
        "WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL ORDER BY created_at ASC",
        bill_id, business_id);
}

Result<double> live_payment_sum(db::Connection& conn, std::string_view bill_id, std::string_view business_id) {
    // SUM over no rows is NULL, so COALESCE makes a bill without payments read as 0.0. The sum is
    // not rounded here; the payment code rounds it to paise before comparing or storing it.
    return conn.query_scalar<double>(
        "SELECT COALESCE(SUM(amount), 0.0) FROM bill_payments "
        "WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL",
        bill_id, business_id);
}

std::optional<double> round_off_unit(db::Connection& conn, std::string_view business_id) {
    auto value = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'billing_round_off_unit'", business_id);
    // The three tests cover a failed query, no such setting, and a setting whose value is NULL.
    // All of them mean no rounding: a raw total of 2206.40 then stays 2206.40 with a round-off of
    // 0. A failed read is therefore not reported to the caller.
    if (!value || !*value || !**value) return std::nullopt;
    return base::parse_round_off_unit(***value);
}

Result<std::optional<BillState>> live_bill_state(db::Connection& conn, std::string_view bill_id,
                                                 std::string_view business_id) {
    // A soft-deleted bill gives no row, the same answer as an unknown id or another business's
    // bill.
    return conn.query_one<BillState>(
        "SELECT outlet_id, status, cancelled_at, deferred_at FROM bills "
        "WHERE id = ? AND business_id = ? AND deleted_at IS NULL",
        bill_id, business_id);
}

std::expected<Bill, common::Error> bill_reply(db::DbPool& pool, std::string_view bill_id,
                                              std::string_view business_id) {
    // Takes its own connection from the pool, so it does not see what a transaction still open on
    // another connection has written. Call it after the commit.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto bill = read_bill_back(conn->get(), bill_id, business_id);
    if (!bill) return std::unexpected(common::Error::database(bill.error()));
    // A missing bill is answered as a database error here, not as "Bill not found" as in
    // recalculate_bill_totals.
    if (!*bill) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return std::move(**bill);
}

const std::string& bill_list_select() {
    // Ends after the joins, so a WHERE or ORDER BY can be appended. Conditions must name bill
    // columns through `bi`, since the joined tables have an id and a name of their own.
    static const std::string sql = fmt::format("SELECT {}, {}, NULL AS order_ids FROM bills bi{}", kReadBackColumns,
                                               kNoHeader, kCreatorJoins);
    return sql;
}

// Reads the bill, its orders and its payments over one connection, and returns the figures as
// stored. Unlike load_bill, it neither recomputes them from the orders nor fills in the business
// and outlet header.
Result<BillWithOrders> bill_with_orders(db::DbPool& pool, std::string_view bill_id, std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto bill = read_bill_back(conn->get(), bill_id, business_id);
    if (!bill) return std::unexpected(std::move(bill.error()));
    if (!*bill) return std::unexpected(db::DbError::row_not_found());
    BillWithOrders reply{std::move(**bill), {}, {}, {}};
    auto orders = load_bill_orders(conn->get(), bill_id, business_id, true);
    if (!orders) return std::unexpected(std::move(orders.error()));
    reply.orders = std::move(*orders);
    // Follows the order of the orders list, so both lists match position by position.
    for (const BillOrder& o : reply.orders) reply.order_ids.push_back(o.id);
    // A failed read of the payments leaves the list empty instead of failing the reply, as
    // load_bill does too.
    if (auto payments = live_payments(conn->get(), bill_id, business_id)) reply.payments = std::move(*payments);
    return reply;
}

}  // namespace store
std::expected<common::Owner, db::DbError> bill_owner(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id) {
    // The query has three outcomes: no row when the bill does not exist, true when it belongs to
    // this business, false when it belongs to another. The business id is bound first because its
    // placeholder stands in the SELECT list, ahead of the one for the bill id.
    return common::owner_from(
        conn.query_one<bool>("SELECT business_id = ? FROM bills WHERE id = ?", business_id, bill_id));
}

}  // namespace plivon::bills
