#pragma once
// Coupons of a business: administration, validation against an order on the
// current business date, and redemption on an order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/coupons/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::coupons {

using common::Error;

std::expected<std::vector<Coupon>, Error> list_coupons(runtime::AppState& state, const access::Claims& caller);
std::expected<Coupon, Error> get_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id);
std::expected<Coupon, Error> create_coupon(runtime::AppState& state, const access::Claims& caller,
                                           const CreateCouponRequest& body);
// Applies the keys sent; 404 "Coupon not found" for an id the business lacks.
std::expected<Coupon, Error> update_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id,
                                           const UpdateCouponRequest& patch);
// 404 "Coupon not found" (and no outbox row) when nothing was removed.
std::expected<void, Error> delete_coupon(runtime::AppState& state, const access::Claims& caller, std::string_view id);

// Reads a PUT body (a JSON object). A key with a value of the wrong type is
// refused with its reason; null clears a nullable column and leaves the
// others unchanged.
std::expected<UpdateCouponRequest, std::string> read_coupon_patch(const nlohmann::json& body);

// The discount a coupon gives on an order amount: a percentage (capped by
// max_discount_amount) for "percent", else the fixed value. Not rounded.
double coupon_discount(const Coupon& coupon, double order_amount);

// "Minimum order amount not met: 500" - the shortest decimal text, never an exponent.
std::string minimum_not_met_message(double min_order_amount);

std::expected<CouponValidation, Error> validate_coupon(runtime::AppState& state, const access::Claims& caller,
                                                       const ValidateCouponRequest& body);
std::expected<CouponValidation, Error> apply_coupon(runtime::AppState& state, const access::Claims& caller,
                                                    const ApplyCouponRequest& body);

// An order's discounts cleared, on the clearing's transaction: the order's
// redemptions removed and one use of its coupon given back (never below 0).
// Both statements run; the first failure is returned.
std::expected<void, db::DbError> release_order_coupon(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id, std::string_view coupon_id);

}  // namespace plivon::coupons
