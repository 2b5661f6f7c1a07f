/*
 * Runs the loyalty SQL on a connection the caller supplies and hands each database error back as a
 * value. Reads fill the record types directly; writes pass through one helper that keeps only
 * success or the error. No transaction is opened here, and the ledger insert and the account
 * update are separate statements, so the caller has to run both in one transaction for ledger and
 * balance to agree. The new balance is worked out by the caller and stored as given.
 */
#include "areas/loyalty/store.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/loyalty/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::loyalty {

namespace {

// Ends before any WHERE, so every account read appends its own filter and they all return the same
// columns.
constexpr std::string_view kAccountColumns =
    "SELECT id, business_id, customer_id, total_points_earned, total_points_redeemed, current_balance,"
    " created_at, updated_at FROM loyalty_accounts";

// Drops the success value whatever its type. An UPDATE whose WHERE matches no row is still a
// success in SQL, so callers learn nothing about it from this result.
template <class T>
std::expected<void, db::DbError> done(std::expected<T, db::DbError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, db::DbError> stored_settings_text(db::Connection& conn,
                                                                            std::string_view business_id) {
    // The column type is itself optional because value may be NULL. That gives two layers inside
    // the expected: the outer one is empty without a row, the inner one when the row holds NULL.
    auto row = conn.query_one<std::optional<std::string>>(
        "SELECT value FROM settings WHERE business_id = ? AND key = 'loyalty_program'", business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{(*row)->value_or(std::string())};
}

std::expected<std::vector<LoyaltyAccount>, db::DbError> list_accounts(db::Connection& conn,
                                                                      std::string_view business_id,
                                                                      const std::optional<std::string>& customer_id) {
    // Without a customer the whole business is listed. Neither query has an ORDER BY, so the order
    // of the accounts is not defined.
    if (customer_id) {
        return conn.query_all<LoyaltyAccount>(
            std::string(kAccountColumns) + " WHERE business_id = ? AND customer_id = ?", business_id, *customer_id);
    }
    return conn.query_all<LoyaltyAccount>(std::string(kAccountColumns) + " WHERE business_id = ?", business_id);
}

// An absent account is an empty optional, not an error; the error side is for a failed query.
std::expected<std::optional<LoyaltyAccount>, db::DbError> find_account(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view customer_id) {
    return conn.query_one<LoyaltyAccount>(std::string(kAccountColumns) + " WHERE business_id = ? AND customer_id = ?",
                                          business_id, customer_id);
}

// The id alone selects the row; no business filter applies.
std::expected<std::optional<LoyaltyAccount>, db::DbError> find_account_by_id(db::Connection& conn,
                                                                             std::string_view id) {
    return conn.query_one<LoyaltyAccount>(std::string(kAccountColumns) + " WHERE id = ?", id);
}

std::expected<std::vector<LoyaltyTransaction>, db::DbError> list_transactions(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view customer_id) {
    // Newest first. Entries with an equal created_at come in no defined order among themselves.
    return conn.query_all<LoyaltyTransaction>(
        "SELECT id, business_id, account_id, customer_id, bill_id, order_id, type AS transaction_type, points,"
        " balance_after, notes, created_at FROM loyalty_transactions"
        " WHERE business_id = ? AND customer_id = ? ORDER BY created_at DESC",
        business_id, customer_id);
}

// Names only the three keys; the totals, the balance and the timestamps take their column
// defaults.
std::expected<void, db::DbError> insert_account(db::Connection& conn, std::string_view id, std::string_view business_id,
                                                std::string_view customer_id) {
    return done(conn.execute("INSERT INTO loyalty_accounts (id, business_id, customer_id) VALUES (?, ?, ?)", id,
                             business_id, customer_id));
}

// The arguments follow the column list by position, so a new column needs its place in the list,
// the marks and the arguments alike. created_at is left to its column default.
std::expected<void, db::DbError> insert_ledger_entry(db::Connection& conn, const LedgerEntry& e) {
    return done(conn.execute(
        "INSERT INTO loyalty_transactions (id, business_id, account_id, customer_id, bill_id, order_id, type,"
        " points, balance_after, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        e.id, e.business_id, e.account_id, e.customer_id, e.bill_id, e.order_id, e.type, e.points, e.balance_after,
        e.notes));
}

// Every type other than "earn" takes the redeemed branch. Points are added in both, so a
// redemption passes a positive amount: 30 points off a balance of 170 come in as points 30 and
// balance_after 140, and total_points_redeemed rises by 30.
std::expected<void, db::DbError> apply_to_account(db::Connection& conn, std::string_view account_id,
                                                  std::string_view type, std::int64_t points,
                                                  std::int64_t balance_after) {
    // The running total is raised by the statement itself.
    const std::string_view sql =
        type == "earn"
            ? "UPDATE loyalty_accounts SET current_balance = ?, total_points_earned = total_points_earned + ?,"
              " updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?"
            : "UPDATE loyalty_accounts SET current_balance = ?, total_points_redeemed = total_points_redeemed + ?,"
              " updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?";
    // Both statements take their marks in the same order, which lets one call serve them. Balance
    // and points have the same type, so the compiler would not notice a swap.
    return done(conn.execute(sql, balance_after, points, account_id));
}

}  // namespace plivon::loyalty
