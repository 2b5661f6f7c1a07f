/*
 * Defines the shapes in which coupons enter and leave the API, and the stored row that the service
 * works on. Described structs take their JSON keys from their field names, so renaming a field
 * changes the wire format. The PUT body has no description because read_coupon_patch fills it by
 * hand.
 */
#pragma once
// Coupon records of the API.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::coupons {

// One coupon as stored (`active` read as a boolean).
struct Coupon {
    std::string id;
    std::string business_id;
    std::string code;
    std::optional<std::string> description;
    // "percent" makes discount_value a percentage of the order; any other text makes it a flat
    // amount.
    std::string discount_type;
    double discount_value = 0.0;
    // Both validity bounds are compared as text with the business date; null leaves that side
    // open.
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_until;
    // An order exactly at this amount qualifies.
    double min_order_amount = 0.0;
    // Null means no limit.
    std::optional<std::int32_t> max_uses;
    std::optional<std::int32_t> per_customer_limit;
    // Caps the result of a "percent" coupon.
    std::optional<double> max_discount_amount;
    // validate_coupon refuses once this reaches max_uses.
    std::int32_t used_count = 0;
    bool active = true;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Coupon, (),
                      (id, business_id, code, description, discount_type, discount_value, valid_from, valid_until,
                       min_order_amount, max_uses, per_customer_limit, max_discount_amount, used_count, active,
                       created_at, updated_at))

struct CreateCouponRequest {
    std::string code;
    std::optional<std::string> description;
    std::string discount_type;
    // create_coupon refuses a value below zero before it opens a transaction.
    double discount_value = 0.0;
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_until;
    std::optional<double> min_order_amount;
    std::optional<std::int32_t> max_uses;
    std::optional<std::int32_t> per_customer_limit;
    std::optional<double> max_discount_amount;
    std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(CreateCouponRequest, (),
                      (code, description, discount_type, discount_value, valid_from, valid_until, min_order_amount,
                       max_uses, per_customer_limit, max_discount_amount, active))

// PUT body: the keys sent are applied, absent keys leave the stored value.
// The code is not changed here. A nullable column takes null when it is sent
// as null, so a limit or a validity date can be cleared.
struct UpdateCouponRequest {
    // With a single optional, a key sent as null reads the same as an absent one.
    std::optional<std::string> code;
    // The outer optional says whether the key was sent, the inner one holds the value or null.
    std::optional<std::optional<std::string>> description;
    std::optional<std::string> discount_type;
    std::optional<double> discount_value;
    std::optional<std::optional<std::string>> valid_from;
    std::optional<std::optional<std::string>> valid_until;
    std::optional<double> min_order_amount;
    std::optional<std::optional<std::int32_t>> max_uses;
    std::optional<std::optional<std::int32_t>> per_customer_limit;
    std::optional<std::optional<double>> max_discount_amount;
    std::optional<bool> active;
};

struct ValidateCouponRequest {
    std::string code;
    double order_amount = 0.0;
    std::optional<std::string> customer_id;
};
BOOST_DESCRIBE_STRUCT(ValidateCouponRequest, (), (code, order_amount, customer_id))

struct ApplyCouponRequest {
    std::string code;
    std::string order_id;
    double order_amount = 0.0;
    std::optional<std::string> customer_id;
};
BOOST_DESCRIBE_STRUCT(ApplyCouponRequest, (), (code, order_id, order_amount, customer_id))

struct CouponValidation {
    // False is an ordinary answer here, not an error: message then gives the reason and
    // discount_amount stays 0.
    bool valid = false;
    // Empty when the code matched nothing; other refusals of validate_coupon still carry the
    // coupon.
    std::optional<Coupon> coupon;
    double discount_amount = 0.0;
    std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(CouponValidation, (), (valid, coupon, discount_amount, message))

}  // namespace plivon::coupons
