/*
 * Runs the SQL behind purchase orders on a connection the caller lends, so that several calls can
 * share one transaction. Reads build their text from the shared column lists and map rows to
 * records. Writes return either plain success, through `done`, or the number of rows changed where
 * the caller must notice that nothing matched. Totals, paid amount and received quantities are
 * stored values that nothing here recomputes, so a change to lines or payments needs its matching
 * update in the same transaction. The list and its sums share one filter text and therefore
 * describe the same orders.
 */
#include "areas/purchasing/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/common/owner.hpp"
#include "areas/purchasing/records.hpp"
#include "db/connection.hpp"

namespace plivon::purchasing::store {
namespace {

constexpr std::string_view kOrderColumns =
    "id, business_id, outlet_id, supplier_id, po_number, status, order_date, expected_delivery_date, delivery_date, "
    "notes, subtotal, tax_amount, total_amount, paid_amount, cgst_amount, sgst_amount, created_at, updated_at";

constexpr std::string_view kLineColumns =
    "id, purchase_order_id, item_id, item_name, unit, quantity_ordered, quantity_received, unit_cost, notes, "
    "created_at, updated_at, tax_rate";

constexpr std::string_view kPaymentColumns =
    "id, purchase_order_id, business_id, amount, payment_method, reference_number, payment_date, notes, created_at";

// `active != 0` turns whatever integer is stored into 0 or 1 for the record's flag, and the alias
// keeps the column's name in the result.
constexpr std::string_view kSupplierColumns =
    "id, business_id, name, phone, email, address, contact_person, payment_terms, notes, active != 0 AS active, "
    "created_at, updated_at";

// The list's filters, ?2 to ?6; a filter not given binds NULL and passes
// every row.
constexpr std::string_view kListWhere =
    " WHERE business_id = ?1 AND (?2 IS NULL OR outlet_id = ?2) AND (?3 IS NULL OR supplier_id = ?3) "
    "AND (?4 IS NULL OR status = ?4) AND (?5 IS NULL OR order_date >= ?5) AND (?6 IS NULL OR order_date <= ?6)";

std::string select(std::string_view columns) {
    std::string sql = "SELECT ";
    sql += columns;
    return sql;
}

// The parameters are numbered because each filter appears twice in the text but is bound once:
// `?3` is tested for NULL and then compared. The due condition adds no binding, since both callers
// bind the same `?1` to `?6` whether it is there or not; a new parameter in it would have to be
// bound by both.
std::string list_where(bool due_only) {
    std::string where(kListWhere);
    if (due_only) {
        where += " AND ";
        where += kPoDueCondition;
    }
    return where;
}

// Keeps the error and drops the value. For an UPDATE or DELETE this means that matching no row
// still counts as success, so a function whose caller must tell the two apart returns the count
// instead.
template <typename T>
Result<void> done(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

// An order of another business and an id that does not exist both give an empty optional; the
// error side is left for the database itself.
Result<std::optional<PurchaseOrder>> order(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<PurchaseOrder>(
        select(kOrderColumns) + " FROM purchase_orders WHERE id = ? AND business_id = ?", id, business_id);
}

// The outer optional comes from `query_one` and the inner one from the nullable column, so a
// caller tests the outer first. Merging the two would make an order without an outlet look like a
// missing order.
Result<std::optional<std::optional<std::string>>> order_outlet(db::Connection& conn, std::string_view id,
                                                               std::string_view business_id) {
    return conn.query_one<std::optional<std::string>>(
        "SELECT outlet_id FROM purchase_orders WHERE id = ? AND business_id = ?", id, business_id);
}

// Takes the order id alone, so the caller must already know that the order belongs to the
// business. `rowid` settles the order of lines that share one `created_at`.
Result<std::vector<PurchaseOrderItem>> lines(db::Connection& conn, std::string_view order_id) {
    return conn.query_all<PurchaseOrderItem>(
        select(kLineColumns) + " FROM purchase_order_items WHERE purchase_order_id = ? ORDER BY created_at, rowid",
        order_id);
}

// The order id in the condition ties the line to its order: the id of a line on another order
// finds nothing.
Result<std::optional<PurchaseOrderItem>> line(db::Connection& conn, std::string_view line_id,
                                              std::string_view order_id) {
    return conn.query_one<PurchaseOrderItem>(
        select(kLineColumns) + " FROM purchase_order_items WHERE id = ? AND purchase_order_id = ?", line_id, order_id);
}

Result<std::vector<PurchaseOrderPayment>> payments(db::Connection& conn, std::string_view order_id,
                                                   std::string_view business_id) {
    return conn.query_all<PurchaseOrderPayment>(select(kPaymentColumns) +
                                                    " FROM purchase_order_payments WHERE purchase_order_id = ? "
                                                    "AND business_id = ? ORDER BY created_at, rowid",
                                                order_id, business_id);
}

Result<std::optional<PurchaseOrderPayment>> payment(db::Connection& conn, std::string_view id) {
    return conn.query_one<PurchaseOrderPayment>(select(kPaymentColumns) + " FROM purchase_order_payments WHERE id = ?",
                                                id);
}

// The rows come from the stock ledger, where `reference_id` holds the order's id. The two type
// conditions keep out ledger rows that refer to another kind of record and movements that are not
// receipts.
Result<std::vector<ReceiveHistoryEntry>> receive_history(db::Connection& conn, std::string_view order_id,
                                                         std::string_view business_id) {
    return conn.query_all<ReceiveHistoryEntry>(
        "SELECT id, item_id, item_name, quantity_change, quantity_before, quantity_after, unit, unit_cost, outlet_id, "
        "created_at FROM inventory_transactions WHERE business_id = ? AND reference_id = ? "
        "AND reference_type = 'purchase_order' AND transaction_type = 'purchase_receipt' "
        "ORDER BY created_at DESC, rowid DESC",
        business_id, order_id);
}

Result<std::optional<OrderSupplier>> supplier(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<OrderSupplier>(select(kSupplierColumns) + " FROM suppliers WHERE id = ? AND business_id = ?",
                                         id, business_id);
}

Result<std::vector<OrderSupplier>> suppliers_of(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<OrderSupplier>(select(kSupplierColumns) + " FROM suppliers WHERE business_id = ?",
                                         business_id);
}

// The comparison stands in the SELECT and not in the WHERE, which keeps three outcomes apart: no
// such supplier, a supplier of this business, and one of another business. Its placeholder comes
// first in the text, so `business_id` is bound before `id`.
Result<common::Owner> supplier_owner(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return common::owner_from(
        conn.query_one<bool>("SELECT business_id = ? FROM suppliers WHERE id = ?", business_id, id));
}

// One statement both takes and returns the number, so two orders cannot read the same counter: the
// day's first call inserts 1, the next ones hit the conflict and return 2, then 3. The conflict
// clause relies on a unique key over business and date. Inside the order's transaction, a rollback
// also gives the number back.
Result<std::int64_t> next_daily_counter(db::Connection& conn, std::string_view business_id, std::string_view date_key) {
    return conn.query_scalar<std::int64_t>(
        "INSERT INTO po_daily_counters (business_id, date, counter) VALUES (?, ?, 1) "
        "ON CONFLICT(business_id, date) DO UPDATE SET counter = counter + 1 RETURNING counter",
        business_id, date_key);
}

// `paid_amount` and `delivery_date` are not in the column list, so the new row gets the table's
// defaults for them, whatever the record holds. The values bind by position and must stay in the
// order of the columns.
Result<void> insert_order(db::Connection& conn, const PurchaseOrder& o) {
    return done(conn.execute(
        "INSERT INTO purchase_orders (id, business_id, outlet_id, supplier_id, po_number, status, order_date, "
        "expected_delivery_date, notes, subtotal, tax_amount, total_amount, cgst_amount, sgst_amount, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        o.id, o.business_id, o.outlet_id, o.supplier_id, o.po_number, o.status, o.order_date, o.expected_delivery_date,
        o.notes, o.subtotal, o.tax_amount, o.total_amount, o.cgst_amount, o.sgst_amount, o.created_at, o.updated_at));
}

// The received quantity is a literal zero and the record's own value is ignored; it grows through
// `add_received`. That is why twelve columns take eleven bound values.
Result<void> insert_line(db::Connection& conn, const PurchaseOrderItem& l) {
    return done(conn.execute(
        "INSERT INTO purchase_order_items (id, purchase_order_id, item_id, item_name, unit, quantity_ordered, "
        "quantity_received, unit_cost, notes, created_at, updated_at, tax_rate) "
        "VALUES (?, ?, ?, ?, ?, ?, 0.0, ?, ?, ?, ?, ?)",
        l.id, l.purchase_order_id, l.item_id, l.item_name, l.unit, l.quantity_ordered, l.unit_cost, l.notes,
        l.created_at, l.updated_at, l.tax_rate));
}

// Received quantities go with the lines, and the order's stored totals stay as they were until
// `set_totals` runs.
Result<void> delete_lines(db::Connection& conn, std::string_view order_id) {
    return done(conn.execute("DELETE FROM purchase_order_items WHERE purchase_order_id = ?", order_id));
}

// Replaces the five amounts instead of adding to them, and leaves `updated_at` alone.
Result<void> set_totals(db::Connection& conn, std::string_view order_id, const OrderTotals& t) {
    return done(conn.execute(
        "UPDATE purchase_orders SET subtotal = ?, tax_amount = ?, total_amount = ?, cgst_amount = ?, sgst_amount = ? "
        "WHERE id = ?",
        t.subtotal, t.tax_amount, t.total_amount, t.cgst_amount, t.sgst_amount, order_id));
}

// All three fields are written on each call, so a caller changing just one must pass the current
// values of the others. The status is not looked at here: that the order is still a draft is for
// the caller to establish. A count of zero means the business has no such order.
Result<std::int64_t> update_header(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const std::optional<std::string>& supplier_id,
                                   const std::optional<std::string>& expected_delivery_date,
                                   const std::optional<std::string>& notes, std::string_view now) {
    return conn.execute(
        "UPDATE purchase_orders SET supplier_id = ?, expected_delivery_date = ?, notes = ?, updated_at = ? "
        "WHERE id = ? AND business_id = ?",
        supplier_id, expected_delivery_date, notes, now, id, business_id);
}

// A line counts as stock when it has an `item_id`: with a cost of 0 it is listed, while a
// free-text line at 0 is not. An order that is no longer a draft gives an empty list, just like a
// fully costed draft, so an empty result does not prove that the order can be submitted; the count
// from `submit_draft` does.
Result<std::vector<std::string>> uncosted_stock_lines(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id) {
    return conn.query_all<std::string>(
        "SELECT poi.item_name FROM purchase_order_items poi "
        "JOIN purchase_orders po ON po.id = poi.purchase_order_id "
        "WHERE poi.purchase_order_id = ? AND po.business_id = ? AND po.status = 'draft' "
        "AND poi.item_id IS NOT NULL AND poi.unit_cost <= 0 ORDER BY poi.created_at, poi.item_name",
        order_id, business_id);
}

// The status test and the change are one statement, so of two submits of the same draft the second
// finds it already submitted and returns 0.
Result<std::int64_t> submit_draft(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view now) {
    return conn.execute(
        "UPDATE purchase_orders SET status = 'submitted', updated_at = ? WHERE id = ? AND business_id = ? "
        "AND status = 'draft'",
        now, id, business_id);
}

// Matches the order in whatever status it has, and counts 1 even when it was already cancelled;
// which orders may be cancelled is the caller's decision.
Result<std::int64_t> cancel(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view now) {
    return conn.execute(
        "UPDATE purchase_orders SET status = 'cancelled', updated_at = ? WHERE id = ? AND business_id = ?", now, id,
        business_id);
}

// Writes the payment row alone. The order's `paid_amount` moves through `add_paid`, and the two
// agree only if both are committed together.
Result<void> insert_payment(db::Connection& conn, const PurchaseOrderPayment& p) {
    return done(
        conn.execute("INSERT INTO purchase_order_payments (id, purchase_order_id, business_id, amount, payment_method, "
                     "reference_number, payment_date, notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     p.id, p.purchase_order_id, p.business_id, p.amount, p.payment_method, p.reference_number,
                     p.payment_date, p.notes, p.created_at));
}

// The addition happens in the database on the value stored at that moment, so an amount read
// earlier by the caller cannot overwrite a payment made since.
Result<void> add_paid(db::Connection& conn, std::string_view order_id, double amount, std::string_view now) {
    return done(conn.execute("UPDATE purchase_orders SET paid_amount = paid_amount + ?, updated_at = ? WHERE id = ?",
                             amount, now, order_id));
}

// `quantity` is what this receipt adds, not the new total: 4 already received and a call with 3
// leave 7. It is not compared with the ordered quantity here.
Result<void> add_received(db::Connection& conn, std::string_view line_id, double quantity, std::string_view now) {
    return done(conn.execute(
        "UPDATE purchase_order_items SET quantity_received = quantity_received + ?, updated_at = ? WHERE id = ?",
        quantity, now, line_id));
}

Result<void> set_received_status(db::Connection& conn, std::string_view order_id, std::string_view status,
                                 const std::optional<std::string>& delivery_date, std::string_view now) {
    // Two statements, because binding an absent date in a single one would write NULL over a
    // delivery date stored before.
    if (delivery_date)
        return done(
            conn.execute("UPDATE purchase_orders SET status = ?, delivery_date = ?, updated_at = ? WHERE id = ?",
                         status, *delivery_date, now, order_id));
    return done(
        conn.execute("UPDATE purchase_orders SET status = ?, updated_at = ? WHERE id = ?", status, now, order_id));
}

Result<std::vector<PurchaseOrder>> list_orders(db::Connection& conn, std::string_view business_id,
                                               const PurchaseOrderListParams& f, bool due_only,
                                               std::optional<std::int64_t> limit, std::int64_t offset) {
    // `id` breaks ties between orders created at the same moment. Without it their order could
    // differ from one query to the next, and a row could show on two pages or on none.
    std::string sql = select(kOrderColumns) + " FROM purchase_orders" + list_where(due_only) +
                      " ORDER BY created_at DESC, id DESC";
    // Without a limit the text has six parameters, so just six values are bound and `offset` is
    // ignored.
    if (!limit)
        return conn.query_all<PurchaseOrder>(sql, business_id, f.outlet_id, f.supplier_id, f.status, f.date_from,
                                             f.date_to);
    // The page's numbers go on after the filters' `?6`. A limit of 20 with an offset of 40 gives
    // the 41st to the 60th order.
    sql += " LIMIT ?7 OFFSET ?8";
    return conn.query_all<PurchaseOrder>(sql, business_id, f.outlet_id, f.supplier_id, f.status, f.date_from, f.date_to,
                                         *limit, offset);
}

Result<ListSums> list_sums(db::Connection& conn, std::string_view business_id, const PurchaseOrderListParams& f,
                           bool due_only) {
    // Each amount is rounded to whole paise before it is summed, so 0.10 and 0.20 add up as 10 and
    // 20 to exactly 30. A matching cancelled order still counts in the total and paid sums but
    // adds nothing to the due one. An order of 100.00 with 40.00 paid adds 6000 due; an overpaid
    // order adds a negative amount.
    const std::string sql =
        "SELECT COUNT(*) AS total, "
        "COALESCE(SUM(ROUND(total_amount * 100)), 0.0) AS total_paise, "
        "COALESCE(SUM(ROUND(COALESCE(paid_amount, 0) * 100)), 0.0) AS paid_paise, "
        "COALESCE(SUM(CASE WHEN status <> 'cancelled' "
        "THEN ROUND(total_amount * 100) - ROUND(COALESCE(paid_amount, 0) * 100) ELSE 0.0 END), 0.0) AS due_paise "
        "FROM purchase_orders" +
        list_where(due_only);
    auto row = conn.query_one<ListSums>(sql, business_id, f.outlet_id, f.supplier_id, f.status, f.date_from, f.date_to);
    if (!row) return std::unexpected(std::move(row.error()));
    // An aggregate without GROUP BY returns one row even when no order matches, with the COALESCE
    // calls turning its NULL sums into 0.0; the default covers a result without a row.
    return row->value_or(ListSums{});
}

}  // namespace plivon::purchasing::store
