#include "areas/bills/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::bills::store {

namespace {

Result<void> done(Result<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

Result<void> set_bill_sums(db::Connection& conn, std::string_view bill_id, double subtotal, double discount_amount,
                           double total_tax_amount, double cgst_amount, double sgst_amount, double total_amount,
                           std::string_view now) {
    return done(conn.execute(
        "UPDATE bills SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, "
        "sgst_amount = ?, total_amount = ?, updated_at = ? WHERE id = ?",
        subtotal, discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, now, bill_id));
}

Result<void> insert_bill(db::Connection& conn, const NewBill& b) {
    return done(conn.execute(
        "INSERT INTO bills (id, business_id, outlet_id, table_id, table_display, bill_number, subtotal, "
        "discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, round_off_amount, status, "
        "business_date, session_id, order_ids, created_at, updated_at, created_by_member_biz_id, "
        "updated_by_member_biz_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'unpaid', ?, ?, ?, ?, ?, ?, ?)",
        b.id, b.business_id, b.outlet_id, b.table_id, b.table_display, b.bill_number, b.subtotal, b.discount_amount,
        b.total_tax_amount, b.cgst_amount, b.sgst_amount, b.total_amount, b.round_off_amount, b.business_date,
        b.session_id, b.order_ids_json, b.created_at, b.created_at, b.created_by, b.created_by));
}

Result<void> insert_payment(db::Connection& conn, std::string_view id, std::string_view business_id,
                            std::string_view bill_id, const PaymentDay& day, double amount, std::string_view method,
                            const std::optional<std::string>& notes, std::string_view now) {
    return done(
        conn.execute("INSERT INTO bill_payments (id, business_id, bill_id, session_id, amount, payment_method, notes, "
                     "business_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     id, business_id, bill_id, day.session_id, amount, method, notes, day.business_date, now, now));
}

Result<void> set_paid_amount(db::Connection& conn, std::string_view bill_id, double paid_amount,
                             std::string_view status, std::string_view now) {
    return done(conn.execute("UPDATE bills SET paid_amount = ?, status = ?, updated_at = ? WHERE id = ?", paid_amount,
                             status, now, bill_id));
}

Result<void> settle(db::Connection& conn, std::string_view bill_id, double amount, std::string_view now) {
    return done(conn.execute("UPDATE bills SET paid_amount = ?, status = 'paid', updated_at = ? WHERE id = ?", amount,
                             now, bill_id));
}

Result<std::int64_t> repair_figures(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                    const BillFigures& f, std::string_view now) {
    return conn.execute(
        "UPDATE bills SET subtotal = ?, total_tax_amount = ?, cgst_amount = ?, sgst_amount = ?, "
        "total_amount = ?, round_off_amount = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        f.subtotal, f.total_tax_amount, f.cgst_amount, f.sgst_amount, f.total_amount, f.round_off_amount, now, bill_id,
        business_id);
}

Result<std::int64_t> store_recalculated(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                                        double discount_amount, const BillFigures& f, std::string_view now) {
    return conn.execute(
        "UPDATE bills SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, sgst_amount = ?, "
        "total_amount = ?, round_off_amount = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        f.subtotal, discount_amount, f.total_tax_amount, f.cgst_amount, f.sgst_amount, f.total_amount,
        f.round_off_amount, now, bill_id, business_id);
}

Result<void> mark_voided(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                         std::string_view by, std::string_view reason, std::string_view at) {
    return done(
        conn.execute("UPDATE bills SET status = 'cancelled', cancelled_at = ?, cancelled_by = ?, cancel_reason = ?, "
                     "updated_at = ? WHERE id = ? AND business_id = ?",
                     at, by, reason, at, bill_id, business_id));
}

Result<void> mark_deferred(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                           std::string_view by, std::string_view reason, std::string_view at) {
    return done(
        conn.execute("UPDATE bills SET deferred_at = ?, deferred_by = ?, deferral_reason = ?, updated_at = ? "
                     "WHERE id = ? AND business_id = ?",
                     at, by, reason, at, bill_id, business_id));
}

Result<std::vector<std::string>> live_payment_ids(db::Connection& conn, std::string_view bill_id,
                                                  std::string_view business_id) {
    return conn.query_all<std::string>(
        "SELECT id FROM bill_payments WHERE bill_id = ? AND business_id = ? AND deleted_at IS NULL", bill_id,
        business_id);
}

Result<void> withdraw_payments(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                               std::string_view at) {
    return done(
        conn.execute("UPDATE bill_payments SET deleted_at = ?, updated_at = ? WHERE bill_id = ? AND business_id = ? "
                     "AND deleted_at IS NULL",
                     at, at, bill_id, business_id));
}

Result<void> reset_unpaid(db::Connection& conn, std::string_view bill_id, std::string_view business_id,
                          std::string_view at) {
    return done(conn.execute(
        "UPDATE bills SET paid_amount = 0, status = 'unpaid', updated_at = ? WHERE id = ? AND business_id = ?", at,
        bill_id, business_id));
}

}  // namespace plivon::bills::store
