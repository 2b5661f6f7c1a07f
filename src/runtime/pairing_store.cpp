/*
 * Keeps the state of device pairing as key and value rows of `cloud_sync_state`, so that of
 * several overlapping starts only the newest may store its keys. A start first takes a number, and
 * what it obtained is stored later only if that number is still the current one. The stored code
 * and secret are read back together, and an approval removes them in the same transaction that
 * writes its own values. A write that fails part way leaves the rows as they were.
 */
#include "runtime/pairing_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/keys.hpp"

namespace plivon::runtime {
namespace {

// Overwrites on conflict, so storing a key again replaces its value; this needs `key` to be unique
// in the table.
constexpr std::string_view kUpsert =
    "INSERT INTO cloud_sync_state (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The outcome of the guarded store: stored, or superseded (undone).
struct Superseded {};
using GuardError = std::variant<db::DbError, Superseded>;

struct KeyValueRow {
    std::string key;
    // Optional so that a NULL can be told from text; the reader below treats it like a missing
    // key.
    std::optional<std::string> value;
};
BOOST_DESCRIBE_STRUCT(KeyValueRow, (), (key, value))

}  // namespace

std::expected<std::int64_t, db::DbError> take_pairing_start_number(db::DbPool& pool) {
    return db::run_in_transaction(pool, [](db::Connection& conn) {
        // Insert and increment are one statement, so two starts cannot get the same number. With
        // no row it stores and returns 1; with '4' stored it returns 5.
        return conn.query_scalar<std::int64_t>(
            "INSERT INTO cloud_sync_state (key, value) VALUES (?, '1') ON CONFLICT(key) DO UPDATE SET value = "
            "CAST(value AS INTEGER) + 1 RETURNING CAST(value AS INTEGER)",
            keys::kPairingStartSeq);
    });
}

std::expected<bool, db::DbError> store_pairing_start(db::DbPool& pool, std::int64_t start_number,
                                                     std::string_view secret, std::string_view device_code,
                                                     std::string_view workspace_id) {
    // Wraps the transaction's own database errors in the variant, so that they and Superseded
    // leave by the same path.
    auto stored = db::run_in_transaction(
        pool, [](db::DbError e) -> GuardError { return e; },
        [&](db::Connection& conn) -> std::expected<void, GuardError> {
            // Changes nothing, but its row count is the check: if this start took 3 and another
            // has since taken 4, no row matches and the count is 0. As a write it also holds
            // SQLite's write lock until the transaction ends, so no newer number can be taken
            // before the upserts below.
            auto guard = conn.execute(
                "UPDATE cloud_sync_state SET value = value WHERE key = ? AND CAST(value AS INTEGER) = ?",
                keys::kPairingStartSeq, start_number);
            if (!guard) return std::unexpected(GuardError(std::move(guard.error())));
            if (*guard != 1) return std::unexpected(GuardError(Superseded{}));
            const std::pair<std::string_view, std::string_view> writes[] = {{keys::kPairingSecret, secret},
                                                                            {keys::kPairingDeviceCode, device_code},
                                                                            {keys::kWorkspaceId, workspace_id}};
            for (const auto& [key, value] : writes) {
                if (auto r = conn.execute(kUpsert, key, value); !r)
                    return std::unexpected(GuardError(std::move(r.error())));
            }
            return {};
        });
    // Superseded travels as an error only to undo the transaction; to the caller it is a plain
    // false, and only a database failure stays an error.
    if (stored) return true;
    if (std::holds_alternative<Superseded>(stored.error())) return false;
    return std::unexpected(std::get<db::DbError>(std::move(stored.error())));
}

std::optional<PairingInProgress> read_pairing_in_progress(db::DbPool& pool) {
    // One query for both keys, so the code and the secret come from the same state of the table
    // and not from two different starts.
    auto rows = pool.query_all<KeyValueRow>("SELECT key, value FROM cloud_sync_state WHERE key IN (?, ?)",
                                            keys::kPairingDeviceCode, keys::kPairingSecret);
    if (!rows) return std::nullopt;
    PairingInProgress out;
    for (const auto& [key, value] : *rows) {
        if (!value || value->empty()) return std::nullopt;
        (key == keys::kPairingDeviceCode ? out.device_code : out.secret) = *value;
    }
    // Catches a row that was not there: with only the code stored, the loop passes but the secret
    // is still empty.
    if (out.device_code.empty() || out.secret.empty()) return std::nullopt;
    return out;
}

std::expected<void, db::DbError> store_pairing_approval(db::DbPool& pool,
                                                        const std::vector<std::pair<std::string, std::string>>& writes,
                                                        std::string_view polled_code) {
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<void, db::DbError> {
        // If a key appears twice in `writes`, the later value wins.
        for (const auto& [key, value] : writes) {
            if (auto r = conn.execute(kUpsert, key, value); !r) return std::unexpected(std::move(r.error()));
        }
            // A newer start that replaced the pairing keys keeps them.
        if (auto r = conn.execute("DELETE FROM cloud_sync_state WHERE key IN (?, ?) AND EXISTS (SELECT 1 FROM "
                                  "cloud_sync_state WHERE key = ? AND value = ?)",
                                  keys::kPairingSecret, keys::kPairingDeviceCode, keys::kPairingDeviceCode,
                                  polled_code);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        // These marks go even when the polled code no longer matches and the pairing keys were
        // kept.
        if (auto r = conn.execute("DELETE FROM cloud_sync_state WHERE key IN (?, ?, ?, ?)",
                                  keys::kDeviceReapprovalNeeded, keys::kDeviceRetiring, keys::kDeviceTokenRetryAfter,
                                  keys::kDeviceTokenExpiredRetryAfter);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        return {};
    });
}

}  // namespace plivon::runtime
