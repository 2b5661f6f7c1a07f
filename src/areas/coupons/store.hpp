#pragma once
// The SQL of coupons and their redemptions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/coupons/records.hpp"
#include "db/connection.hpp"

namespace plivon::coupons {

std::expected<std::vector<Coupon>, db::DbError> list_coupons(db::Connection& conn, std::string_view business_id);
std::expected<std::optional<Coupon>, db::DbError> find_coupon(db::Connection& conn, std::string_view business_id,
                                                              std::string_view id);
// The active coupon of the business with exactly this code.
std::expected<std::optional<Coupon>, db::DbError> find_active_by_code(db::Connection& conn,
                                                                      std::string_view business_id,
                                                                      std::string_view code);

std::expected<void, db::DbError> insert_coupon(db::Connection& conn, std::string_view id, std::string_view business_id,
                                               const CreateCouponRequest& body);
// Writes every changeable column of the coupon (by id and business) and
// `updated_at`.
std::expected<std::int64_t, db::DbError> write_coupon(db::Connection& conn, const Coupon& coupon,
                                                      std::string_view updated_at);
std::expected<std::int64_t, db::DbError> delete_coupon_row(db::Connection& conn, std::string_view business_id,
                                                           std::string_view id);

std::expected<void, db::DbError> insert_redemption(db::Connection& conn, std::string_view id,
                                                   std::string_view business_id, std::string_view coupon_id,
                                                   std::string_view order_id,
                                                   const std::optional<std::string>& customer_id,
                                                   double discount_amount);
// One more use, counted by the statement itself.
std::expected<void, db::DbError> count_use(db::Connection& conn, std::string_view coupon_id);
// The redemptions of an order of the business removed.
std::expected<void, db::DbError> delete_order_redemptions(db::Connection& conn, std::string_view order_id,
                                                          std::string_view business_id);
// One use given back, never below 0 (updated_at is left as it is).
std::expected<void, db::DbError> give_back_use(db::Connection& conn, std::string_view coupon_id);

}  // namespace plivon::coupons
