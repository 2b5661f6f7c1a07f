#pragma once
// Loyalty records of the API: the programme settings, accounts, the point
// ledger and the bodies of earning, redemption and preview.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

namespace plivon::loyalty {

// The programme of a business, stored as the "loyalty_program" setting. Every
// key is required when the stored text is read back.
struct LoyaltySettings {
    bool enabled = false;
    std::int32_t earn_rate = 1;
    double earn_per = 10.0;
    double redeem_rate = 1.0;
    std::int32_t redeem_points = 10;
    std::int32_t min_redeem_points = 50;
    std::int32_t max_redeem_pct = 50;
};
BOOST_DESCRIBE_STRUCT(LoyaltySettings, (),
                      (enabled, earn_rate, earn_per, redeem_rate, redeem_points, min_redeem_points, max_redeem_pct))

// PUT body: each key optional; absent or null keeps the current value.
struct UpdateLoyaltySettingsRequest {
    std::optional<bool> enabled;
    std::optional<std::int32_t> earn_rate;
    std::optional<double> earn_per;
    std::optional<double> redeem_rate;
    std::optional<std::int32_t> redeem_points;
    std::optional<std::int32_t> min_redeem_points;
    std::optional<std::int32_t> max_redeem_pct;
};
BOOST_DESCRIBE_STRUCT(UpdateLoyaltySettingsRequest, (),
                      (enabled, earn_rate, earn_per, redeem_rate, redeem_points, min_redeem_points, max_redeem_pct))

struct LoyaltyAccount {
    std::string id;
    std::string business_id;
    std::string customer_id;
    std::int32_t total_points_earned = 0;
    std::int32_t total_points_redeemed = 0;
    std::int32_t current_balance = 0;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(LoyaltyAccount, (),
                      (id, business_id, customer_id, total_points_earned, total_points_redeemed, current_balance,
                       created_at, updated_at))

struct LoyaltyTransaction {
    std::string id;
    std::string business_id;
    std::string account_id;
    std::string customer_id;
    std::optional<std::string> bill_id;
    std::optional<std::string> order_id;
    std::string transaction_type;
    std::int32_t points = 0;
    std::int32_t balance_after = 0;
    std::optional<std::string> notes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(LoyaltyTransaction, (),
                      (id, business_id, account_id, customer_id, bill_id, order_id, transaction_type, points,
                       balance_after, notes, created_at))

// Query of the account list.
struct CustomerIdParams {
    std::optional<std::string> customer_id;
};
BOOST_DESCRIBE_STRUCT(CustomerIdParams, (), (customer_id))

// Body of earn and of redeem.
struct LoyaltyPointsRequest {
    std::string customer_id;
    std::optional<std::string> bill_id;
    std::optional<std::string> order_id;
    std::int32_t points = 0;
    std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(LoyaltyPointsRequest, (), (customer_id, bill_id, order_id, points, notes))

using LoyaltyEarnRequest = LoyaltyPointsRequest;
using LoyaltyRedeemRequest = LoyaltyPointsRequest;

struct RedeemPreviewRequest {
    std::string customer_id;
    std::int32_t points = 0;
};
BOOST_DESCRIBE_STRUCT(RedeemPreviewRequest, (), (customer_id, points))

struct RedeemPreview {
    std::int32_t balance_after = 0;
    std::int32_t current_balance = 0;
    double discount_amount = 0.0;
    std::int32_t points = 0;
};
BOOST_DESCRIBE_STRUCT(RedeemPreview, (), (balance_after, current_balance, discount_amount, points))

}  // namespace plivon::loyalty
