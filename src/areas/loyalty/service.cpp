/*
 * Keeps a business's loyalty settings and moves points on customer accounts. Earn and redeem both
 * run through move_points, which checks the named ids, finds or creates the account, writes a
 * ledger entry, updates the account and records both for sync in one transaction. Writers begin an
 * immediate transaction before they read, and publish a live event only after the commit. Reads
 * and the preview use a plain pooled connection. Settings are stored as one JSON text, and missing
 * or unreadable text counts as the defaults.
 */
#include "areas/loyalty/service.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/bills/service.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/service.hpp"
#include "areas/loyalty/records.hpp"
#include "areas/loyalty/store.hpp"
#include "areas/orders/service.hpp"
#include "areas/outlets/service.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"

namespace plivon::loyalty {

namespace {

constexpr std::string_view kInsufficient = "Insufficient points balance";
// Redeem reports this as an invalid request, while the preview reports the same text as not found.
constexpr std::string_view kNoAccount = "No loyalty account found";
constexpr std::string_view kOutOfRange = "Points out of range";

Error db_failure(const db::DbError& e) { return Error::database(e); }

// The customer, bill and order a movement names must not be another
// business's. An id that names nothing is kept as sent: a till may earn for
// a customer or bill this server has not seen yet.
std::expected<void, Error> refuse_other_business_ids(db::Connection& conn, std::string_view business_id,
                                                     const LoyaltyPointsRequest& body) {
    // Separates the two ways to fail: a failed lookup becomes a database error, and only an owner
    // of other becomes not found. Any other owner value passes.
    const auto refuse = [](const std::expected<common::Owner, db::DbError>& owner,
                           std::string_view text) -> std::expected<void, Error> {
        if (!owner) return std::unexpected(db_failure(owner.error()));
        if (*owner == common::Owner::other) return std::unexpected(Error::not_found(text));
        return {};
    };
    // The checks run on the connection of the caller's transaction, ahead of its writes. The first
    // one that fails decides the error, in the order customer, bill, order.
    if (auto r = refuse(customers::customer_owner(conn, body.customer_id, business_id), "Customer not found"); !r)
        return r;
    if (body.bill_id) {
        if (auto r = refuse(bills::bill_owner(conn, *body.bill_id, business_id), "Bill not found"); !r) return r;
    }
    if (body.order_id) {
        if (auto r = refuse(orders::order_owner(conn, *body.order_id, business_id), "Order not found"); !r) return r;
    }
    return {};
}

// Both bounds are included. The argument must already be computed in 64 bits, since a sum that
// wrapped in 32 bits would pass.
bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Absent text and text that does not parse both give the defaults. An update over unparsable text
// therefore replaces it with the defaults plus the body.
LoyaltySettings settings_from_text(const std::optional<std::string>& text) {
    if (!text) return LoyaltySettings{};
    return parse_loyalty_settings(*text).value_or(LoyaltySettings{});
}

// Earn or redeem on one account, in one transaction.
std::expected<LoyaltyAccount, Error> move_points(runtime::AppState& state, const access::Claims& caller,
                                                 const LoyaltyPointsRequest& body, bool earn) {
    // Declared outside the block so the account outlives the transaction and can be returned after
    // the event is published.
    std::optional<LoyaltyAccount> result;
    {
        // The write lock is taken before the balance is read. With a balance of 50, two redeems of
        // 40 run one after the other, and the second sees 10 and is refused; with a later lock
        // both could pass on the 50.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        db::Connection& conn = tx->conn();
        if (auto r = refuse_other_business_ids(conn, caller.business_id, body); !r) return std::unexpected(r.error());

        auto found = find_account(conn, caller.business_id, body.customer_id);
        if (!found) return std::unexpected(db_failure(found.error()));
        std::optional<LoyaltyAccount> account = std::move(*found);
        // Only earning opens an account; redeeming without one is refused. The new account belongs
        // to this same transaction, so a refusal further down returns before the commit that would
        // keep it.
        if (!account) {
            if (!earn) return std::unexpected(Error::invalid(kNoAccount));
            const std::string id = base::new_uuid_v4();
            if (auto ok = insert_account(conn, id, caller.business_id, body.customer_id); !ok) {
                return std::unexpected(db_failure(ok.error()));
            }
            if (auto ok = outbox::record_sync_operation(conn, outbox::Entity::kLoyaltyAccount, id, outbox::Op::kUpsert);
                !ok) {
                return std::unexpected(db_failure(ok.error()));
            }
            // Read back instead of built here, so the sums below start from the values the row
            // really holds.
            auto created = find_account_by_id(conn, id);
            if (!created) return std::unexpected(db_failure(created.error()));
            if (!*created) return std::unexpected(db_failure(db::DbError::row_not_found()));
            account = std::move(**created);
        }

        // In 64 bits, so a sum past the 32-bit range is refused instead of
        // wrapping.
        const std::int64_t balance = account->current_balance;
        const std::int64_t points = body.points;
        // Comes before the range checks, so a redeem of 50 from a balance of 30 is reported as
        // insufficient.
        if (!earn && balance < points) return std::unexpected(Error::invalid(kInsufficient));
        // Earning 30 on a balance of 120 gives 150 and adds 30 to the earned total. Redeeming 30
        // gives 90 and adds 30 to the redeemed total, so both totals count upwards.
        const std::int64_t balance_after = earn ? balance + points : balance - points;
        const std::int64_t total_after = (earn ? std::int64_t{account->total_points_earned}
                                               : std::int64_t{account->total_points_redeemed}) +
                                         points;
        // The new total is checked as well as the balance: after many redemptions the balance can
        // be small while the earned total nears 2147483647.
        if (!fits_i32(balance_after) || !fits_i32(total_after)) return std::unexpected(Error::invalid(kOutOfRange));
        // A redeem has already passed this test above, so here it stops an earn whose result would
        // still be below zero.
        if (balance_after < 0) return std::unexpected(Error::invalid(kInsufficient));

        // Filled by position, so the order must follow the fields of LedgerEntry. Points are
        // stored as sent, without a minus sign for a redeem; the type tells the direction.
        LedgerEntry entry{base::new_uuid_v4(), caller.business_id,       account->id, body.customer_id, body.bill_id,
                          body.order_id,       earn ? "earn" : "redeem", points,      balance_after,    body.notes};
        if (auto ok = insert_ledger_entry(conn, entry); !ok) return std::unexpected(db_failure(ok.error()));
        // Takes the type, points and balance from the same values as the ledger entry, so the two
        // writes describe one movement.
        if (auto ok = apply_to_account(conn, account->id, entry.type, points, balance_after); !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = outbox::record_sync_operation(conn, outbox::Entity::kLoyaltyTransaction, entry.id,
                                                    outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        // An account opened above is recorded a second time here, now that its balance and total
        // have changed.
        if (auto ok = outbox::record_sync_operation(conn, outbox::Entity::kLoyaltyAccount, account->id,
                                                    outbox::Op::kUpsert);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        // Read before the commit, so a failed read still refuses the whole movement, and the
        // caller gets the account as this transaction left it.
        auto after = find_account_by_id(conn, account->id);
        if (!after) return std::unexpected(db_failure(after.error()));
        if (!*after) return std::unexpected(db_failure(db::DbError::row_not_found()));
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
        result = std::move(**after);
    }
    // Sent after the commit, so a till that reloads on the event finds the new balance.
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return std::move(*result);
}

}  // namespace

// Strict on purpose of reading back a whole document: a failed read or anything but whitespace
// after the object gives none. For example, a valid object followed by x is refused.
std::optional<LoyaltySettings> parse_loyalty_settings(std::string_view text) {
    json::Reader reader(text);
    const auto first = reader.peek_after_whitespace();
    // Only the object form; the reader would also take an array of values.
    if (!first || *first != '{') return std::nullopt;
    LoyaltySettings settings;
    json::read_value(reader, settings);
    if (reader.failed()) return std::nullopt;
    if (reader.peek_after_whitespace()) return std::nullopt;  // text after the object
    return settings;
}

// Has no error result: a busy pool, a failed query, no stored text and bad text all look like the
// defaults. Code that writes settings back must not start from this; update_loyalty_settings does
// its own read for that reason.
LoyaltySettings load_loyalty_settings(db::DbPool& pool, std::string_view business_id) {
    auto conn = pool.acquire();
    if (!conn) return LoyaltySettings{};
    auto text = stored_settings_text(conn->get(), business_id);
    if (!text) return LoyaltySettings{};
    return settings_from_text(*text);
}

std::expected<LoyaltySettings, Error> update_loyalty_settings(runtime::AppState& state, const access::Claims& caller,
                                                              const UpdateLoyaltySettingsRequest& body) {
    LoyaltySettings merged;
    {
        // Read and write under one write lock, so two PUTs never merge onto
        // the same old document; a failed read refuses instead of laying the
        // body over the defaults.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(db_failure(tx.error()));
        auto text = stored_settings_text(tx->conn(), caller.business_id);
        if (!text) return std::unexpected(db_failure(text.error()));
        merged = settings_from_text(*text);
        // Tests whether the key was sent, not its value, so an explicit false or 0 is applied. A
        // body with only earn_rate 2 leaves the other six settings as stored.
        if (body.enabled) merged.enabled = *body.enabled;
        if (body.earn_rate) merged.earn_rate = *body.earn_rate;
        if (body.earn_per) merged.earn_per = *body.earn_per;
        if (body.redeem_rate) merged.redeem_rate = *body.redeem_rate;
        if (body.redeem_points) merged.redeem_points = *body.redeem_points;
        if (body.min_redeem_points) merged.min_redeem_points = *body.min_redeem_points;
        if (body.max_redeem_pct) merged.max_redeem_pct = *body.max_redeem_pct;
        const std::string now = base::format_rfc3339_offset(state.clock.now());
        // Writes the full merged document, because reading it back requires every key.
        if (auto ok = outlets::put_business_setting(tx->conn(), caller.business_id, "loyalty_program",
                                                    json::to_json(merged), now);
            !ok) {
            return std::unexpected(db_failure(ok.error()));
        }
        if (auto ok = tx->commit(); !ok) return std::unexpected(db_failure(ok.error()));
    }
    state.publish(runtime::LiveEvent::entities_changed(caller.business_id));
    return merged;
}

std::expected<std::vector<LoyaltyAccount>, Error> list_loyalty_accounts(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        const CustomerIdParams& params) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = list_accounts(conn->get(), caller.business_id, params.customer_id);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    return std::move(*rows);
}

std::expected<LoyaltyAccount, Error> get_loyalty_account(runtime::AppState& state, const access::Claims& caller,
                                                         std::string_view customer_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto row = find_account(conn->get(), caller.business_id, customer_id);
    if (!row) return std::unexpected(db_failure(row.error()));
    // The outer result tells a failed query, the inner optional a customer without an account.
    if (!*row) return std::unexpected(Error::not_found("Loyalty account not found"));
    return std::move(**row);
}

// Unlike get_loyalty_account, this has no not-found answer of its own for a customer without an
// account.
std::expected<std::vector<LoyaltyTransaction>, Error> list_loyalty_transactions(runtime::AppState& state,
                                                                                const access::Claims& caller,
                                                                                std::string_view customer_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto rows = list_transactions(conn->get(), caller.business_id, customer_id);
    if (!rows) return std::unexpected(db_failure(rows.error()));
    return std::move(*rows);
}

std::expected<LoyaltyAccount, Error> earn_loyalty_points(runtime::AppState& state, const access::Claims& caller,
                                                         const LoyaltyEarnRequest& body) {
    return move_points(state, caller, body, true);
}

std::expected<LoyaltyAccount, Error> redeem_loyalty_points(runtime::AppState& state, const access::Claims& caller,
                                                           const LoyaltyRedeemRequest& body) {
    return move_points(state, caller, body, false);
}

// Takes no write lock and reserves nothing, so the balance may change before the redeem, which
// checks it again.
std::expected<RedeemPreview, Error> preview_loyalty_redemption(runtime::AppState& state, const access::Claims& caller,
                                                               const RedeemPreviewRequest& body) {
    // The inner block gives up its connection before load_loyalty_settings acquires one from the
    // same pool, so a request does not hold two at once.
    std::optional<LoyaltyAccount> account;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto row = find_account(conn->get(), caller.business_id, body.customer_id);
        if (!row) return std::unexpected(db_failure(row.error()));
        account = std::move(*row);
    }
    if (!account) return std::unexpected(Error::not_found(kNoAccount));
    if (account->current_balance < body.points) {
        Error e = Error::invalid(kInsufficient);
        // Both numbers travel with the error, so the client can show the shortfall.
        e.extra["current_balance"] = account->current_balance;
        e.extra["requested_points"] = body.points;
        return std::unexpected(std::move(e));
    }
    const std::int64_t balance_after = std::int64_t{account->current_balance} - body.points;
    if (!fits_i32(balance_after)) return std::unexpected(Error::invalid(kOutOfRange));

    const LoyaltySettings settings = load_loyalty_settings(*state.pool, caller.business_id);
    double value = 0.0;
    // Keeps a stored 0 from becoming the divisor; the discount then stays 0.
    if (settings.redeem_points >= 1) {
        const double q = static_cast<double>(body.points) / static_cast<double>(settings.redeem_points);
        // Rounds to two decimals. With redeem_rate 1 and redeem_points 30, 7 points give 0.2333,
        // scaled to 23.33, rounded to 23 and returned as 0.23. Part blocks count, as q is not cut
        // to a whole number.
        value = std::round(settings.redeem_rate * q * 100.0) / 100.0;
    }
    return RedeemPreview{static_cast<std::int32_t>(balance_after), account->current_balance, value, body.points};
}

}  // namespace plivon::loyalty
