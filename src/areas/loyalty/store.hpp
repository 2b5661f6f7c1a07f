/*
 * Lets callers read and write loyalty data through a connection they own, with failure kept apart
 * from absence: the expected carries the error, the optional inside it says whether a row exists.
 * An earning or redemption needs two calls on the same connection, one for the ledger entry and
 * one for the account, given the same type, points and resulting balance.
 */
#pragma once
// The SQL of loyalty: the "loyalty_program" setting, accounts and the ledger.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/loyalty/records.hpp"
#include "db/connection.hpp"

namespace plivon::loyalty {

// The stored settings text: none without a row; a NULL value reads as "".
std::expected<std::optional<std::string>, db::DbError> stored_settings_text(db::Connection& conn,
                                                                            std::string_view business_id);

// An empty customer_id lists all accounts of the business; a set one narrows the list to that
// customer.
std::expected<std::vector<LoyaltyAccount>, db::DbError> list_accounts(db::Connection& conn,
                                                                      std::string_view business_id,
                                                                      const std::optional<std::string>& customer_id);
std::expected<std::optional<LoyaltyAccount>, db::DbError> find_account(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view customer_id);
// Takes no business, unlike the other account reads.
std::expected<std::optional<LoyaltyAccount>, db::DbError> find_account_by_id(db::Connection& conn, std::string_view id);
std::expected<std::vector<LoyaltyTransaction>, db::DbError> list_transactions(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view customer_id);

// Writes no ledger entry.
std::expected<void, db::DbError> insert_account(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                std::string_view customer_id);

// One ledger entry ("earn" or "redeem").
struct LedgerEntry {
    std::string id;
    std::string business_id;
    std::string account_id;
    std::string customer_id;
    std::optional<std::string> bill_id;
    std::optional<std::string> order_id;
    // A view, not a copy: the text behind it must outlive the entry, as a string literal does.
    std::string_view type;
    std::int64_t points = 0;
    // The balance once this entry has been applied; the same figure goes to apply_to_account.
    std::int64_t balance_after = 0;
    std::optional<std::string> notes;
};
std::expected<void, db::DbError> insert_ledger_entry(db::Connection& conn, const LedgerEntry& entry);

// Sets the balance and raises the running total of the entry's type.
std::expected<void, db::DbError> apply_to_account(db::Connection& conn, std::string_view account_id,
                                                  std::string_view type, std::int64_t points,
                                                  std::int64_t balance_after);

}  // namespace plivon::loyalty
