/*
 * Holds the SQL of the orders area: each function runs a statement on the connection it is given
 * and hands back plain records, a single value or the number of rows changed. No function here
 * opens a transaction, so a group of calls stands or falls together only inside a transaction of
 * the caller. A database failure travels as the error of the Result, while a row that was not
 * found is an empty optional or a count of 0, which the caller must check. Changes to lines or
 * discounts leave the order's totals alone: counted_lines and stored_discount supply the input for
 * new figures, store_order_figures writes them, and bill_order_sums adds up what was written. The
 * merges of cloud rows at the end build on shared upsert helpers instead of SQL written here.
 */
#include "areas/orders/store.hpp"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::orders::store {
namespace {

// Drops the row count of a write whose caller only needs to know that it ran. An UPDATE that
// matched no row therefore counts as success in the functions that return through here.
Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The order columns in the order of OrderRow.
constexpr std::string_view kOrderColumns =
    "o.id, o.business_id, o.outlet_id, o.table_id, o.customer_id, o.session_id, o.bill_id, o.order_number, "
    "o.status, o.subtotal, o.discount_type, o.discount_value, o.discount_amount, o.total_tax_amount, "
    "o.total_amount, o.tax_breakdown, o.notes, o.business_date, o.created_at, o.updated_at, o.coupon_id, "
    "o.coupon_code, o.loyalty_points_redeemed, o.loyalty_discount_amount, o.updated_by_member_biz_id, "
    "o.created_by_member_biz_id, o.guest_count, o.order_source";

// The list reads no creator columns and joins no customer: they come back
// as NULL so that the row decodes into the same record.
constexpr std::string_view kListColumns =
    "o.id, o.business_id, o.outlet_id, o.table_id, o.customer_id, o.session_id, o.bill_id, o.order_number, "
    "o.status, o.subtotal, o.discount_type, o.discount_value, o.discount_amount, o.total_tax_amount, "
    "o.total_amount, o.tax_breakdown, o.notes, o.business_date, o.created_at, o.updated_at, o.order_source, "
    "o.coupon_id, o.coupon_code, o.loyalty_points_redeemed, o.loyalty_discount_amount, o.guest_count, "
    "NULL AS updated_by_member_biz_id, NULL AS created_by_member_biz_id, NULL AS customer_id_joined, "
    "NULL AS customer_name, NULL AS customer_phone, NULL AS customer_email";

// One line as stored, without its add-ons.
struct OrderItemRow {
    std::string id;
    std::string business_id;
    std::string order_id;
    std::optional<std::string> item_id;
    std::optional<std::string> variant_id;
    std::string item_name;
    std::optional<std::string> variant_name;
    double quantity = 0;
    std::string unit;
    double unit_price = 0;
    std::optional<double> unit_mrp;
    // Stored as handed in by the writing functions; no statement here derives it from quantity and
    // price, so whoever changes the quantity must pass the matching total along.
    double item_total = 0;
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> notes;
    // The kitchen round the line was added in.
    std::int32_t batch_number = 1;
    // Empty while the line is live. A cancelled line keeps its row, quantity and total, so this
    // field alone tells the two apart.
    std::optional<std::string> cancelled_at;
    // insert_line sets it equal to the quantity, and reduce_line fills it in only where it is
    // still NULL, so later cuts do not overwrite it.
    std::optional<double> original_quantity;
    // Goes back to 0 when a cut or a cancellation has to be announced to the kitchen, and to 1
    // through mark_cancel_announced.
    bool cancel_kot_sent = false;
    bool kot_sent = false;
    std::string created_at;
    std::string updated_at;
};
// Lists the members for code that walks the struct by reflection. A field added above stays
// invisible to such code until it is named here, and the SELECT in lines_of_order needs a column
// or alias for it too.
BOOST_DESCRIBE_STRUCT(OrderItemRow, (),
                      (id, business_id, order_id, item_id, variant_id, item_name, variant_name, quantity, unit,
                       unit_price, unit_mrp, item_total, tax_rate, tax_inclusive, notes, batch_number, cancelled_at,
                       original_quantity, cancel_kot_sent, kot_sent, created_at, updated_at))

struct ItemTaxRow {
    double tax_rate = 0;
    // Kept as an integer because the CASE in item_tax yields 0 or 1; item_tax turns it into a
    // bool.
    std::int64_t tax_inclusive = 1;
};
BOOST_DESCRIBE_STRUCT(ItemTaxRow, (), (tax_rate, tax_inclusive))

}  // namespace

// Empty when the order is missing, soft-deleted or of another business. The customer's business is
// checked in the join condition and not in WHERE: a customer of another business then leaves the
// customer columns NULL, where a WHERE condition would make the whole order disappear. The
// business is bound twice, once for the join and once for the order.
Result<std::optional<OrderRow>> order_with_customer(db::Connection& conn, std::string_view id,
                                                    std::string_view business_id) {
    return conn.query_one<OrderRow>(
        "SELECT " + std::string(kOrderColumns) +
            ", c.id as customer_id_joined, c.name as customer_name, c.phone as customer_phone, "
            "c.email as customer_email FROM orders o "
            "LEFT JOIN customers c ON o.customer_id = c.id AND c.business_id = ? "
            "WHERE o.id = ? AND o.business_id = ? AND o.deleted_at IS NULL",
        business_id, id, business_id);
}

// Returns cancelled lines as well, oldest first. The order id is the only condition, so the caller
// has to establish beforehand that the order belongs to the business.
Result<std::vector<OrderItem>> lines_of_order(db::Connection& conn, std::string_view order_id) {
    // A NULL unit reads as "pcs"; the kitchen flags read as true when they
    // hold a non-zero integer and false otherwise.
    auto rows = conn.query_all<OrderItemRow>(
        "SELECT id, business_id, order_id, item_id, variant_id, item_name, variant_name, quantity, "
        "COALESCE(unit, 'pcs') AS unit, unit_price, unit_mrp, item_total, tax_rate, "
        "(typeof(tax_inclusive) = 'integer' AND tax_inclusive <> 0) AS tax_inclusive, notes, batch_number, "
        "cancelled_at, original_quantity, "
        "(typeof(cancel_kot_sent) = 'integer' AND cancel_kot_sent <> 0) AS cancel_kot_sent, "
        "(typeof(kot_sent) = 'integer' AND kot_sent <> 0) AS kot_sent, created_at, updated_at "
        "FROM order_items WHERE order_id = ? ORDER BY created_at ASC",
        order_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<OrderItem> lines;
    lines.reserve(rows->size());
    for (OrderItemRow& r : *rows) {
        // The values are matched to OrderItem by position, so this list must follow the member
        // order of that struct; two neighbouring strings swapped would still compile. Moving out
        // of the row is fine because the rows are local and are not read again.
        lines.push_back(OrderItem{std::move(r.id),
                                  std::move(r.business_id),
                                  std::move(r.order_id),
                                  std::move(r.item_id),
                                  std::move(r.variant_id),
                                  std::move(r.item_name),
                                  std::move(r.variant_name),
                                  r.quantity,
                                  std::move(r.unit),
                                  r.unit_price,
                                  r.unit_mrp,
                                  r.item_total,
                                  r.tax_rate,
                                  r.tax_inclusive,
                                  std::move(r.notes),
                                  r.batch_number,
                                  std::move(r.cancelled_at),
                                  r.original_quantity,
                                  r.cancel_kot_sent,
                                  r.kot_sent,
                                  std::move(r.created_at),
                                  std::move(r.updated_at),
                                  std::nullopt});
    }
    // The last member of each line is still empty at this point; the add-ons come from a separate
    // query, addons_of_order.
    return lines;
}

// Reads the add-ons of the whole order in one query instead of one per line. Since they are
// reached through order_items, those of cancelled lines are included, and a line without add-ons
// simply does not occur in the result.
Result<std::vector<OrderItemAddon>> addons_of_order(db::Connection& conn, std::string_view order_id) {
    // Grouped by line, each line's add-ons in the order they were written.
    return conn.query_all<OrderItemAddon>(
        "SELECT a.id, a.business_id, a.order_item_id, a.addon_id, a.addon_name, a.price, a.created_at, a.updated_at "
        "FROM order_items oi JOIN order_item_addons a ON a.order_item_id = oi.id WHERE oi.order_id = ? "
        "ORDER BY a.order_item_id, a.rowid",
        order_id);
}

namespace {

// Spreads the vector into separate bind arguments: with indexes 0, 1, 2 the call becomes
// query_all(sql, binds[0], binds[1], binds[2]). The number of indexes is fixed at compile time and
// must equal the number of placeholders in the SQL, which is why list_orders picks it with a
// switch.
template <std::size_t... I>
Result<std::vector<OrderRow>> query_listed(db::Connection& conn, const std::string& sql,
                                           const std::vector<std::string>& binds, std::index_sequence<I...>) {
    return conn.query_all<OrderRow>(sql, binds[I]...);
}

}  // namespace

// The filters combine with AND, so asking for a table and for orders without one at the same time
// gives an empty list. Newest orders come first.
Result<std::vector<OrderRow>> list_orders(db::Connection& conn, std::string_view business_id, const ListFilter& f) {
    // Only the filters that are present become conditions, each a plain
    // comparison: a condition written "(? IS NULL OR column = ?)" hides the
    // column from the planner, which then walks every order the business
    // ever took. The unbilled one names the unbilled orders' index.
    std::string where = " WHERE o.business_id = ? AND o.deleted_at IS NULL";
    // Placeholders are filled by position, so the binds must grow in the same order as the
    // conditions in the text. The business comes first and is there in every case, hence at least
    // one bind.
    std::vector<std::string> binds{std::string(business_id)};
    // This condition and the next consist of constants only and add no bind, so they do not affect
    // the count the switch below works with.
    if (f.unbilled) where += " AND o.bill_id IS NULL AND o.status NOT IN ('billed','paid','completed')";
    if (f.without_table) where += " AND o.table_id IS NULL";
    // Adds a condition and its value together or neither, which keeps placeholders and binds in
    // step. Only fixed text reaches the SQL string; the value itself is always bound.
    const auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
        if (!value) return;
        where += condition;
        binds.push_back(*value);
    };
    add(f.table_id, " AND o.table_id = ?");
    add(f.outlet_id, " AND o.outlet_id = ?");
    add(f.business_date, " AND o.business_date = ?");
    add(f.session_id, " AND o.session_id = ?");
    // All the wanted statuses travel as one JSON array in a single bind, so their number does not
    // change the SQL. An array such as ["open","billed"] matches either status, an empty one
    // matches no order, and text that is not valid JSON makes the query fail.
    add(f.statuses_json, " AND o.status IN (SELECT value FROM json_each(?))");
    const std::string sql = "SELECT " + std::string(kListColumns) + " FROM orders o" + where +
                            " ORDER BY o.created_at DESC";
    // Turns the runtime count into a compile-time one. With a table and a session given, the binds
    // are business, table and session, so case 3 runs. The default covers six, the business plus
    // all five optional values; a further bound filter needs a case of its own, or its value would
    // be left out of the call.
    switch (binds.size()) {
        case 1: return query_listed(conn, sql, binds, std::make_index_sequence<1>{});
        case 2: return query_listed(conn, sql, binds, std::make_index_sequence<2>{});
        case 3: return query_listed(conn, sql, binds, std::make_index_sequence<3>{});
        case 4: return query_listed(conn, sql, binds, std::make_index_sequence<4>{});
        case 5: return query_listed(conn, sql, binds, std::make_index_sequence<5>{});
        default: return query_listed(conn, sql, binds, std::make_index_sequence<6>{});
    }
}

// One row for each table that has at least one such order; a table with none is absent rather than
// listed with 0. Cancelled orders are left out here, whereas the unbilled filter of list_orders
// lets them through.
Result<std::vector<UnbilledCount>> unbilled_counts(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<UnbilledCount>(
        "SELECT table_id, COUNT(*) as cnt FROM orders WHERE business_id = ? AND deleted_at IS NULL AND "
        "bill_id IS NULL AND status NOT IN ('billed','paid','completed','cancelled') AND table_id IS NOT NULL "
        "GROUP BY table_id",
        business_id);
}

// Counts only live orders: a soft-deleted one answers false here, while order_of_business still
// finds it.
Result<bool> order_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    auto row = conn.query_one<std::int64_t>(
        "SELECT 1 FROM orders WHERE id = ? AND business_id = ? AND deleted_at IS NULL", id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

// Three answers in one: empty when no order has this id, true when it belongs to the business,
// false when it belongs to another. Soft-deleted orders are found too. The business is bound first
// because its placeholder stands in the select list, ahead of the id.
Result<std::optional<bool>> order_in_business(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<bool>("SELECT business_id = ? FROM orders WHERE id = ?", business_id, id);
}

// An unknown order and an order without an outlet give the same empty answer. Use
// order_outlet_in_business where the two must be told apart.
Result<std::optional<std::string>> order_outlet(db::Connection& conn, std::string_view id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT outlet_id FROM orders WHERE id = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    // The first star opens the Result and the second the row, which leaves the column's own
    // optional; a NULL outlet therefore passes through as empty.
    return **row;
}

// The inner join makes the answer empty in three cases: no such order, an order not yet on a bill,
// and a bill id whose bill is not stored here.
Result<std::optional<std::string>> bill_status_of_order(db::Connection& conn, std::string_view order_id) {
    return conn.query_one<std::string>("SELECT b.status FROM orders o JOIN bills b ON b.id = o.bill_id WHERE o.id = ?",
                                       order_id);
}

// Cancelled lines count as well, in line with what kMaxLinesPerOrder limits.
Result<std::int64_t> line_count(db::Connection& conn, std::string_view order_id) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM order_items WHERE order_id = ?", order_id);
}

// Creates the day's counter or raises it, and reads the result, in one statement, so two tills
// cannot read the same value between a read and a write. For one outlet the first order of a date
// gets 1 and the second 2; another date or outlet starts again at 1. The conflict clause relies on
// a unique key over business, outlet and date. If the surrounding transaction is rolled back, the
// increase goes with it.
Result<std::int64_t> take_daily_number(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                       std::string_view date) {
    return conn.query_scalar<std::int64_t>(
        "INSERT INTO order_daily_counters (business_id, outlet_id, date, counter) VALUES (?, ?, ?, 1) "
        "ON CONFLICT(business_id, outlet_id, date) DO UPDATE SET counter = counter + 1 "
        "RETURNING counter",
        business_id, outlet_id, date);
}

// Writes only the header. The money figures, the discount and the bill are not named, so they hold
// the defaults of their columns until later statements set them. One `now` serves as both created
// and updated time.
Result<void> insert_order(db::Connection& conn, const NewOrder& o) {
    return done(conn.execute(
        "INSERT INTO orders (id, business_id, outlet_id, table_id, customer_id, session_id, order_number, status, "
        "business_date, created_by_member_biz_id, guest_count, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        o.id, o.business_id, o.outlet_id, o.table_id, o.customer_id, o.session_id, o.order_number, o.status,
        o.business_date, o.created_by, o.guest_count, o.now, o.now));
}

// Empty when the item is not in the catalogue, which differs from an item with rate 0. The cast
// makes a rate stored as an integer or as numeric text arrive as a double.
Result<std::optional<ItemTax>> item_tax(db::Connection& conn, std::string_view item_id) {
    // A stored flag that is not an integer counts as inclusive, as the
    // catalogue's own default.
    auto row = conn.query_one<ItemTaxRow>(
        "SELECT CAST(tax_rate AS REAL) AS tax_rate, CASE WHEN typeof(tax_inclusive) = 'integer' "
        "THEN tax_inclusive <> 0 ELSE 1 END AS tax_inclusive FROM items WHERE id = ?",
        item_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return ItemTax{(*row)->tax_rate, (*row)->tax_inclusive != 0};
}

// Empty both for an unknown item and for an item without a code.
Result<std::optional<std::string>> item_hsn_code(db::Connection& conn, std::string_view item_id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT hsn_code FROM items WHERE id = ?", item_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return **row;
}

Result<void> insert_line(db::Connection& conn, const NewLine& l) {
    // The request is held by pointer and dereferenced unchecked, so it must be set and must
    // outlive this call.
    const CreateOrderItemRequest& r = *l.request;
    // Name, price and quantity come from the request, while tax, code, total and round come from
    // values the caller worked out. The quantity is bound twice so that the original quantity
    // starts out equal to it. The kitchen flags are not named and begin with their column
    // defaults.
    return done(conn.execute(
        "INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, variant_name, "
        "quantity, original_quantity, unit, unit_price, unit_mrp, item_total, tax_rate, tax_inclusive, hsn_code, "
        "notes, batch_number, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pcs', ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
        l.id, l.business_id, l.order_id, r.item_id, r.variant_id, r.item_name, r.variant_name, r.quantity, r.quantity,
        r.unit_price, l.item_total, l.tax_rate, l.tax_inclusive, l.hsn_code, r.notes, l.batch_number, l.now, l.now));
}

Result<void> insert_addon(db::Connection& conn, std::string_view id, std::string_view business_id,
                          std::string_view line_id, const CreateOrderAddonRequest& addon, std::string_view now) {
    return done(conn.execute(
        "INSERT INTO order_item_addons (id, business_id, order_item_id, addon_id, addon_name, price, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, line_id, addon.addon_id, addon.addon_name, addon.price, now, now));
}

// The line must match its order and its business, otherwise the result is empty. A price or
// quantity stored as text, NULL or a blob reads as 0.0, so one odd cell does not stop the row from
// being decoded as numbers.
Result<std::optional<LineForChange>> line_for_change(db::Connection& conn, std::string_view line_id,
                                                     std::string_view order_id, std::string_view business_id) {
    return conn.query_one<LineForChange>(
        "SELECT CASE WHEN typeof(unit_price) IN ('real', 'integer') THEN CAST(unit_price AS REAL) ELSE 0.0 END "
        "AS unit_price, CASE WHEN typeof(quantity) IN ('real', 'integer') THEN CAST(quantity AS REAL) ELSE 0.0 END "
        "AS quantity, CASE WHEN typeof(kot_sent) = 'integer' THEN kot_sent ELSE 0 END AS kot_sent "
        "FROM order_items WHERE id = ? AND order_id = ? AND business_id = ?",
        line_id, order_id, business_id);
}

// SUM over no rows is NULL, which COALESCE turns into 0.0 for a line without add-ons. The outer
// cast keeps the result a real number even when all prices are stored as integers.
Result<double> addon_sum(db::Connection& conn, std::string_view line_id) {
    return conn.query_scalar<double>(
        "SELECT CAST(COALESCE(SUM(price), 0.0) AS REAL) as total FROM order_item_addons WHERE order_item_id = ?",
        line_id);
}

// With `announce_reduction` the cancel flag returns to 0, so the line waits for a cancel ticket
// again; without it the flag keeps its value. The original quantity is not touched. A result of 0
// means that the order has no such line.
Result<std::int64_t> update_line_quantity(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                          double quantity, double item_total, std::string_view now,
                                          bool announce_reduction) {
    return conn.execute(
        "UPDATE order_items SET quantity = ?, item_total = ?, "
        "cancel_kot_sent = CASE WHEN ? THEN 0 ELSE cancel_kot_sent END, updated_at = ? WHERE id = ? AND order_id = ?",
        quantity, item_total, announce_reduction, now, line_id, order_id);
}

// Empty for a cancelled line just as for an unknown one, so a line that is already cancelled looks
// missing to the caller.
Result<std::optional<std::int64_t>> live_line_kot_sent(db::Connection& conn, std::string_view line_id,
                                                       std::string_view order_id, std::string_view business_id) {
    return conn.query_one<std::int64_t>(
        "SELECT CASE WHEN typeof(kot_sent) = 'integer' THEN kot_sent ELSE 0 END FROM order_items "
        "WHERE id = ? AND order_id = ? AND business_id = ? AND cancelled_at IS NULL",
        line_id, order_id, business_id);
}

// The condition on cancelled_at makes a repeated cancellation change 0 rows and keeps the time of
// the first. Quantity and total stay in the row; the line drops out of the order's figures because
// counted_lines skips it.
Result<std::int64_t> cancel_line(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                 std::string_view now, bool announce) {
    return conn.execute(
        "UPDATE order_items SET cancelled_at = ?, cancel_kot_sent = CASE WHEN ? THEN 0 ELSE cancel_kot_sent END, "
        "updated_at = ? WHERE id = ? AND order_id = ? AND cancelled_at IS NULL",
        now, announce, now, line_id, order_id);
}

// Unlike order_exists, this also accepts a soft-deleted order.
Result<bool> order_of_business(db::Connection& conn, std::string_view id, std::string_view business_id) {
    auto row = conn.query_one<std::int64_t>("SELECT 1 FROM orders WHERE id = ? AND business_id = ?", id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->has_value();
}

// Reads live lines only and does not look at the business, so the order itself has to be checked
// first. A round that is not stored as an integer reads as 1, the same default the row record has.
Result<std::optional<LineForTicket>> line_for_ticket(db::Connection& conn, std::string_view line_id,
                                                     std::string_view order_id) {
    return conn.query_one<LineForTicket>(
        "SELECT CASE WHEN typeof(quantity) IN ('real', 'integer') THEN CAST(quantity AS REAL) ELSE 0.0 END "
        "AS quantity, CASE WHEN typeof(unit_price) IN ('real', 'integer') THEN CAST(unit_price AS REAL) ELSE 0.0 "
        "END AS unit_price, CASE WHEN typeof(batch_number) = 'integer' THEN batch_number ELSE 1 END AS batch_number, "
        "CASE WHEN typeof(kot_sent) = 'integer' THEN kot_sent ELSE 0 END AS kot_sent "
        "FROM order_items WHERE id = ? AND order_id = ? AND cancelled_at IS NULL",
        line_id, order_id);
}

// `before` is the quantity ahead of this cut and is kept only if no original quantity is stored
// yet. For a line without one, a cut from 5 to 3 stores 5, and a later cut from 3 to 1 leaves that
// 5 in place.
Result<std::int64_t> reduce_line(db::Connection& conn, std::string_view line_id, std::string_view order_id,
                                 double quantity, double item_total, double before, std::string_view now,
                                 bool announce) {
    return conn.execute(
        "UPDATE order_items SET quantity = ?, item_total = ?, original_quantity = COALESCE(original_quantity, ?), "
        "updated_at = ?, cancel_kot_sent = CASE WHEN ? THEN 0 ELSE cancel_kot_sent END WHERE id = ? AND order_id = ?",
        quantity, item_total, before, now, announce, line_id, order_id);
}

// The counterpart of the functions that reset the flag to 0. It goes by the line id alone, so the
// id should come from a line already matched to its order.
Result<std::int64_t> mark_cancel_announced(db::Connection& conn, std::string_view line_id) {
    return conn.execute("UPDATE order_items SET cancel_kot_sent = 1 WHERE id = ?", line_id);
}

// The count covers only lines that go from unsent to sent in this call. Lines sent earlier, ids of
// another order and repeated ids add nothing: for the ids a, a and b with b already sent, the
// result is 1.
Result<std::int64_t> mark_lines_kot_sent(db::Connection& conn, std::string_view order_id,
                                         const std::vector<std::string>& line_ids) {
    // Without ids there is nothing to mark, so no statement is run.
    if (line_ids.empty()) return 0;
    // The ids bound as one JSON array text and read back with json_each.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : line_ids) list.push_back(id);
    return conn.execute(
        "UPDATE order_items SET kot_sent = 1 WHERE order_id = ? AND kot_sent = 0 "
        "AND id IN (SELECT value FROM json_each(?))",
        order_id, list.dump());
}

// Empty when the order is missing, soft-deleted or of another business.
Result<std::optional<double>> live_order_subtotal(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id) {
    return conn.query_one<double>("SELECT subtotal FROM orders WHERE id = ? AND business_id = ? AND deleted_at IS NULL",
                                  id, business_id);
}

// Leaves coupon, loyalty, tax and total as they are. The total agrees with the new discount only
// after the order's figures have been recomputed.
Result<std::int64_t> set_discount(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view type, double value, double amount, std::string_view now) {
    return conn.execute(
        "UPDATE orders SET discount_type = ?, discount_value = ?, discount_amount = ?, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        type, value, amount, now, id, business_id);
}

// The outer optional is empty when there is no such order, the inner one when the order carries no
// coupon.
Result<std::optional<std::optional<std::string>>> order_coupon(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>("SELECT coupon_id FROM orders WHERE id = ? AND business_id = ?",
                                                      id, business_id);
}

// Resets manual, coupon and loyalty discounts in one statement, so no part of a discount is left
// behind. The type becomes 'fixed' with the value 0, not NULL. As with set_discount, the totals
// still need recomputing.
Result<std::int64_t> clear_discounts(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     std::string_view now) {
    return conn.execute(
        "UPDATE orders SET discount_type = 'fixed', discount_value = 0, discount_amount = 0, coupon_id = NULL, "
        "coupon_code = NULL, loyalty_points_redeemed = 0, loyalty_discount_amount = 0, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        now, id, business_id);
}

// Two levels again: no live order at the outer one, an order without notes at the inner one.
Result<std::optional<std::optional<std::string>>> live_order_notes(db::Connection& conn, std::string_view id,
                                                                   std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>(
        "SELECT notes FROM orders WHERE id = ? AND business_id = ? AND deleted_at IS NULL", id, business_id);
}

// Replaces the notes as a whole, so the caller must pass the old text, as read by
// live_order_notes, together with the reason. The lines keep their state; only the header changes.
Result<std::int64_t> void_order(db::Connection& conn, std::string_view id, std::string_view business_id,
                                std::string_view notes, std::string_view now) {
    return conn.execute(
        "UPDATE orders SET status = 'cancelled', notes = ?, updated_at = ? WHERE id = ? AND business_id = ?", notes,
        now, id, business_id);
}

// Keeps an unknown order (outer optional empty) apart from an order without an outlet (inner one
// empty), and still finds soft-deleted orders.
Result<std::optional<std::optional<std::string>>> order_outlet_in_business(db::Connection& conn, std::string_view id,
                                                                           std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>("SELECT outlet_id FROM orders WHERE id = ? AND business_id = ?",
                                                      id, business_id);
}

// COALESCE keeps the stored value wherever a field of the change is absent. So this statement can
// replace a value but never set one back to NULL; an empty string counts as a value and is stored.
Result<std::int64_t> update_order_header(db::Connection& conn, std::string_view id, std::string_view business_id,
                                         const HeaderChange& c, std::string_view now) {
    return conn.execute(
        "UPDATE orders SET updated_at = ?, table_id = COALESCE(?, table_id), outlet_id = COALESCE(?, outlet_id), "
        "customer_id = COALESCE(?, customer_id), status = COALESCE(?, status), notes = COALESCE(?, notes) "
        "WHERE id = ? AND business_id = ? AND deleted_at IS NULL",
        now, c.table_id, c.outlet_id, c.customer_id, c.status, c.notes, id, business_id);
}

// Stores the status as given. A result of 0 means that there is no live order of this id in the
// business.
Result<std::int64_t> set_order_status(db::Connection& conn, std::string_view id, std::string_view business_id,
                                      std::string_view status, std::string_view now) {
    return conn.execute(
        "UPDATE orders SET status = ?, updated_at = ? WHERE id = ? AND business_id = ? AND deleted_at IS NULL", status,
        now, id, business_id);
}

Result<std::optional<OrderScope>> order_scope(db::Connection& conn, std::string_view order_id) {
    return conn.query_one<OrderScope>("SELECT business_id, outlet_id FROM orders WHERE id = ?", order_id);
}

Result<std::optional<std::string>> setting_value(db::Connection& conn, std::string_view business_id,
                                                 std::string_view key) {
    return conn.query_one<std::string>("SELECT value FROM settings WHERE business_id = ? AND key = ?", business_id,
                                       key);
}

Result<std::optional<std::int64_t>> outlet_disable_gst(db::Connection& conn, std::string_view outlet_id,
                                                       std::string_view business_id) {
    return conn.query_one<std::int64_t>("SELECT disable_gst FROM outlets WHERE id = ? AND business_id = ?", outlet_id,
                                        business_id);
}

// Selects the lines that make up the order's figures: cancelled lines and lines with quantity 0
// are left out. The fallback for the tax flag is the opposite of the one in item_tax, so the two
// must not be merged into one expression.
Result<std::vector<CountedLine>> counted_lines(db::Connection& conn, std::string_view order_id) {
    // NULL rates read as 0; a flag that is not an integer means exclusive.
    return conn.query_all<CountedLine>(
        "SELECT item_total, CAST(COALESCE(tax_rate, 0) AS REAL) AS tax_rate, "
        "CASE WHEN typeof(tax_inclusive) = 'integer' THEN tax_inclusive ELSE 0 END AS tax_inclusive "
        "FROM order_items WHERE order_id = ? AND cancelled_at IS NULL AND quantity > 0",
        order_id);
}

// Empty only when the order does not exist.
Result<std::optional<double>> stored_discount(db::Connection& conn, std::string_view order_id) {
    return conn.query_one<double>("SELECT discount_amount FROM orders WHERE id = ?", order_id);
}

// Writes all the figures and the breakdown in one UPDATE, so a reader never sees a new subtotal
// beside an old total. The discount is written back too, since the figures carry their own value
// for it.
Result<void> store_order_figures(db::Connection& conn, std::string_view order_id, const OrderFigures& f,
                                 std::string_view breakdown_json, std::string_view now) {
    return done(
        conn.execute("UPDATE orders SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, "
                     "sgst_amount = ?, total_amount = ?, tax_breakdown = ?, updated_at = ? WHERE id = ?",
                     f.subtotal, f.discount, f.total_tax, f.cgst, f.sgst, f.total, breakdown_json, now, order_id));
}

// Empty for an order that is not on a bill as well as for an unknown one.
Result<std::optional<std::string>> order_bill_id(db::Connection& conn, std::string_view order_id) {
    auto row = conn.query_one<std::optional<std::string>>("SELECT bill_id FROM orders WHERE id = ?", order_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return **row;
}

// An id of another business matches no row and is passed over without an error.
Result<void> mark_billed(db::Connection& conn, std::string_view order_id, std::string_view bill_id,
                         std::string_view business_id, std::string_view now) {
    return done(conn.execute(
        "UPDATE orders SET status = 'billed', bill_id = ?, updated_at = ? WHERE id = ? AND business_id = ?", bill_id,
        now, order_id, business_id));
}

// Uses the same conditions as mark_bill_paid. Read ahead of it in one transaction, these are the
// ids of the orders that it then changes.
Result<std::vector<std::string>> live_bill_order_ids(db::Connection& conn, std::string_view bill_id,
                                                     std::string_view business_id) {
    return conn.query_all<std::string>(
        "SELECT id FROM orders WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL", bill_id, business_id);
}

Result<void> mark_bill_paid(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                            std::string_view now) {
    return done(
        conn.execute("UPDATE orders SET status = 'paid', updated_at = ? WHERE bill_id = ? AND business_id = ? "
                     "AND deleted_at IS NULL",
                     now, bill_id, business_id));
}

// Orders without a table add nothing, and a table shared by several orders of the bill appears
// once.
Result<std::vector<std::string>> bill_tables(db::Connection& conn, std::string_view bill_id,
                                             std::string_view business_id) {
    return conn.query_all<std::string>(
        "SELECT DISTINCT table_id FROM orders WHERE bill_id = ? AND business_id = ? AND table_id IS NOT NULL", bill_id,
        business_id);
}

// An aggregate without GROUP BY gives one row even when the bill has no live orders, and COALESCE
// makes its sums 0 instead of NULL. Soft-deleted orders do not count.
Result<BillOrderSums> bill_order_sums(db::Connection& conn, std::string_view bill_id) {
    auto sums = conn.query_one<BillOrderSums>(
        "SELECT COALESCE(SUM(subtotal),0) as subtotal, COALESCE(SUM(discount_amount),0) as discount_amount, "
        "COALESCE(SUM(total_tax_amount),0) as total_tax_amount, COALESCE(SUM(cgst_amount),0) as cgst_amount, "
        "COALESCE(SUM(sgst_amount),0) as sgst_amount, COALESCE(SUM(total_amount),0) as total_amount "
        "FROM orders WHERE bill_id = ? AND deleted_at IS NULL",
        bill_id);
    if (!sums) return std::unexpected(std::move(sums.error()));
    return sums->value_or(BillOrderSums{});
}

// Finds the orders in two ways, by their bill_id and by the ids listed on the bill itself; UNION
// makes an order found both ways count once. The numbered parameters let each value be bound once
// and used several times. IS NOT also compares NULL, so an order without a session is moved, where
// <> would skip it. Orders already on that day and session are not touched or counted, and
// updated_at stays as it is.
Result<std::int64_t> move_bill_orders_day(db::Connection& conn, std::string_view bill_id,
                                          std::string_view business_date, std::string_view session_id) {
    // An `order_ids` text that is not a JSON array adds nothing.
    return conn.execute(
        "UPDATE orders SET business_date = ?2, session_id = ?3 WHERE id IN ("
        "SELECT id FROM orders WHERE bill_id = ?1 UNION SELECT j.value FROM bills b, json_each(CASE WHEN "
        "json_valid(b.order_ids) AND json_type(b.order_ids) = 'array' THEN b.order_ids ELSE '[]' END) j "
        "WHERE b.id = ?1) AND (business_date IS NOT ?2 OR session_id IS NOT ?3)",
        bill_id, business_date, session_id);
}

}  // namespace plivon::orders::store

namespace plivon::orders {

// An order, an order line and a line's add-on pulled from the cloud.
std::expected<outbox::Merged, db::DbError> merge_cloud_order(db::Connection& conn, const CloudOrder& o) {
    // The statement text is built from the fields of CloudOrder on the first call and reused
    // afterwards; initialising a local static is thread-safe in C++. The table name appears here
    // twice and again in the call below, and all three must agree.
    static const auto sql = common::newer_upsert<CloudOrder>(
        {.table = "orders", .tail = common::pulled_row_wins("orders")});
    // The upsert runs first, being an argument; its outcome is then judged together with the row's
    // id and business to give the merge result.
    return common::newer_merged(conn, "orders", o.id, o.business_id, common::upsert_row(conn, sql, o));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_order_item(db::Connection& conn, const CloudOrderItem& i) {
    // The same pattern as for orders, with the columns taken from CloudOrderItem, so only what
    // that record describes can come in from the cloud.
    static const auto sql = common::newer_upsert<CloudOrderItem>(
        {.table = "order_items", .tail = common::pulled_row_wins("order_items")});
    return common::newer_merged(conn, "order_items", i.id, i.business_id, common::upsert_row(conn, sql, i));
}

// An add-on held here already stays as it is.
std::expected<outbox::Merged, db::DbError> merge_cloud_order_item_addon(db::Connection& conn,
                                                                        const CloudOrderItemAddon& a) {
    // Built with newer_insert and without a tail that overwrites, unlike the two merges above.
    static const auto sql = common::newer_insert<CloudOrderItemAddon>({.table = "order_item_addons"});
    return common::newer_merged(conn, "order_item_addons", a.id, a.business_id, common::upsert_row(conn, sql, a));
}

}  // namespace plivon::orders
