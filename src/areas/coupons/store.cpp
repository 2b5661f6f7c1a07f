/*
 * Reads and writes coupon and redemption rows with one SQL statement per function, on the
 * connection the caller passes in. No function here opens a transaction, so steps that belong
 * together, such as insert_redemption and count_use, are atomic only when the caller runs them
 * inside one. The reads share one column list and append their own condition. The writes either
 * return the affected row count or pass it through done, which keeps only success or failure.
 */
#include "areas/coupons/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "areas/coupons/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::coupons {

namespace {

// Ends before any condition so that each read can append its own; the appended text therefore has
// to start with a space. `active != 0` turns the stored number into 0 or 1, and AS keeps the
// column's name.
constexpr std::string_view kColumns =
    "SELECT id, business_id, code, description, discount_type, discount_value, valid_from, valid_until,"
    " min_order_amount, max_uses, per_customer_limit, max_discount_amount, used_count, active != 0 AS active,"
    " created_at, updated_at FROM coupons";

template <class T>
std::expected<void, db::DbError> done(std::expected<T, db::DbError> r) {
    // Only the error is carried over. The row count is dropped, so count_use and give_back_use
    // report success even when no coupon has the id.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

std::expected<std::vector<Coupon>, db::DbError> list_coupons(db::Connection& conn, std::string_view business_id) {
    // Inactive coupons are included, and without an ORDER BY the row order is not defined.
    return conn.query_all<Coupon>(std::string(kColumns) + " WHERE business_id = ?", business_id);
}

std::expected<std::optional<Coupon>, db::DbError> find_coupon(db::Connection& conn, std::string_view business_id,
                                                              std::string_view id) {
    return conn.query_one<Coupon>(std::string(kColumns) + " WHERE id = ? AND business_id = ?", id, business_id);
}

std::expected<std::optional<Coupon>, db::DbError> find_active_by_code(db::Connection& conn,
                                                                      std::string_view business_id,
                                                                      std::string_view code) {
    return conn.query_one<Coupon>(std::string(kColumns) + " WHERE business_id = ? AND code = ? AND active = 1",
                                  business_id, code);
}

std::expected<void, db::DbError> insert_coupon(db::Connection& conn, std::string_view id, std::string_view business_id,
                                               const CreateCouponRequest& b) {
    // used_count, created_at and updated_at are not named, so the table's defaults fill them. An
    // absent minimum is stored as 0.0 and an absent active flag as true.
    return done(conn.execute(
        "INSERT INTO coupons (id, business_id, code, description, discount_type, discount_value, valid_from,"
        " valid_until, min_order_amount, max_uses, per_customer_limit, max_discount_amount, active)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, b.code, b.description, b.discount_type, b.discount_value, b.valid_from, b.valid_until,
        b.min_order_amount.value_or(0.0), b.max_uses, b.per_customer_limit, b.max_discount_amount,
        b.active.value_or(true)));
}

std::expected<std::int64_t, db::DbError> write_coupon(db::Connection& conn, const Coupon& c,
                                                      std::string_view updated_at) {
    // used_count is not among the columns set, so writing back a coupon read earlier does not undo
    // uses counted since. A returned count of 0 means that no row matched both id and business.
    return conn.execute(
        "UPDATE coupons SET code = ?, description = ?, discount_type = ?, discount_value = ?, valid_from = ?,"
        " valid_until = ?, min_order_amount = ?, max_uses = ?, per_customer_limit = ?, max_discount_amount = ?,"
        " active = ?, updated_at = ? WHERE id = ? AND business_id = ?",
        c.code, c.description, c.discount_type, c.discount_value, c.valid_from, c.valid_until, c.min_order_amount,
        c.max_uses, c.per_customer_limit, c.max_discount_amount, c.active, updated_at, c.id, c.business_id);
}

std::expected<std::int64_t, db::DbError> delete_coupon_row(db::Connection& conn, std::string_view business_id,
                                                           std::string_view id) {
    return conn.execute("DELETE FROM coupons WHERE id = ? AND business_id = ?", id, business_id);
}

std::expected<void, db::DbError> insert_redemption(db::Connection& conn, std::string_view id,
                                                   std::string_view business_id, std::string_view coupon_id,
                                                   std::string_view order_id,
                                                   const std::optional<std::string>& customer_id,
                                                   double discount_amount) {
    return done(conn.execute(
        "INSERT INTO coupon_redemptions (id, business_id, coupon_id, order_id, customer_id, discount_amount)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        id, business_id, coupon_id, order_id, customer_id, discount_amount));
}

std::expected<void, db::DbError> count_use(db::Connection& conn, std::string_view coupon_id) {
    // strftime with 'now' gives UTC with milliseconds, which is why a literal Z can follow.
    // max_uses plays no part in this statement, so a limit has to be checked before the call.
    return done(conn.execute(
        "UPDATE coupons SET used_count = used_count + 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"
        " WHERE id = ?",
        coupon_id));
}

std::expected<void, db::DbError> delete_order_redemptions(db::Connection& conn, std::string_view order_id,
                                                          std::string_view business_id) {
    return done(
        conn.execute("DELETE FROM coupon_redemptions WHERE order_id = ? AND business_id = ?", order_id, business_id));
}

std::expected<void, db::DbError> give_back_use(db::Connection& conn, std::string_view coupon_id) {
    // A count of 3 becomes 2, while 0 stays 0 because MAX(-1, 0) picks 0.
    return done(conn.execute("UPDATE coupons SET used_count = MAX(used_count - 1, 0) WHERE id = ?", coupon_id));
}

}  // namespace plivon::coupons
