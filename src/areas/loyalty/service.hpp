#pragma once
// Loyalty: the programme settings, accounts and their point ledger, earning,
// redemption and the redemption preview. Earn and redeem each write one
// ledger entry and the account's new balance in one transaction, with their
// outbox rows.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/loyalty/records.hpp"
#include "runtime/app_state.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::loyalty {

using common::Error;

// The stored settings read strictly: one JSON object with all seven keys of
// the right types; anything else is none.
std::optional<LoyaltySettings> parse_loyalty_settings(std::string_view text);

// The business's settings, or the defaults when there is no readable row (a
// failed read gives the defaults too). Never fails.
LoyaltySettings load_loyalty_settings(db::DbPool& pool, std::string_view business_id);

std::expected<LoyaltySettings, Error> update_loyalty_settings(runtime::AppState& state, const access::Claims& caller,
                                                              const UpdateLoyaltySettingsRequest& body);

std::expected<std::vector<LoyaltyAccount>, Error> list_loyalty_accounts(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const CustomerIdParams& params);
std::expected<LoyaltyAccount, Error> get_loyalty_account(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view customer_id);
std::expected<std::vector<LoyaltyTransaction>, Error> list_loyalty_transactions(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                std::string_view customer_id);

// Balances and totals stay within the signed 32-bit range (400 otherwise)
// and a balance never goes below zero (400 "Insufficient points balance").
std::expected<LoyaltyAccount, Error> earn_loyalty_points(runtime::AppState& state, const access::Claims& caller,
                                                         const LoyaltyEarnRequest& body);
std::expected<LoyaltyAccount, Error> redeem_loyalty_points(runtime::AppState& state, const access::Claims& caller,
                                                           const LoyaltyRedeemRequest& body);
std::expected<RedeemPreview, Error> preview_loyalty_redemption(runtime::AppState& state, const access::Claims& caller,
                                                               const RedeemPreviewRequest& body);

}  // namespace plivon::loyalty
