/*
 * Runs the SQL that changes pending_sync, sync_errors and sync_history. Functions with a single
 * statement go through db::execute_write and return its row count, while those that work through a
 * batch open one transaction for all its rows. Removal matches the exact record that was read; the
 * failure and back-off updates match by entity type and id, and leave updated_at alone, so a key
 * read earlier still fits its row after them. Error texts written to pending_sync and sync_history
 * are redacted first.
 */
#include "outbox/push_store.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/class.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/dead_letters.hpp"

namespace plivon::outbox {
namespace {

constexpr std::string_view kPushStoreTarget = log::target::kSync;

// Both halves of the guard are needed. A row replaced by the recorder within the same second keeps
// the same updated_at text but gets a new rowid: sent as rowid 41, recorded again as 42, it
// matches nothing here and stays queued. A row queued again by requeue_upserts is updated in
// place, so its rowid stays and only updated_at tells it apart.
constexpr std::string_view kRemoveGuarded =
    "DELETE FROM pending_sync WHERE entity_type = ? AND entity_id = ? AND updated_at = ? AND rowid = ?";

}  // namespace

std::expected<std::int64_t, db::DbError> remove_accepted_rows(db::DbPool& pool, std::span<const QueuedRowKey> rows) {
    if (rows.empty()) return 0;
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::int64_t, db::DbError> {
        std::int64_t removed = 0;
        for (const auto& row : rows) {
            auto n = conn.execute(kRemoveGuarded, row.entity_type, row.entity_id, row.updated_at, row.version);
            // A failed removal ends the whole write with the error, unlike a failed clearing of a
            // dead letter below, which is only logged.
            if (!n) return std::unexpected(std::move(n.error()));
            removed += *n;
            // Runs even when the guarded delete matched nothing: the cloud did accept the record
            // that was sent, so its earlier failure is settled although a newer change still
            // waits.
            auto cleared = conn.execute(
                "DELETE FROM sync_errors WHERE direction = 'push' AND entity_type = ? AND entity_id = ?",
                row.entity_type, row.entity_id);
            if (!cleared) {
                log::warn(kPushStoreTarget, "Could not clear the dead letter of {} {}: {}", row.entity_type,
                          log::untrusted(row.entity_id), cleared.error().text());
            }
        }
        return removed;
    });
}

// A count of 0 is a normal result, not an error, so the caller has to look at the number to know
// whether the row went.
std::expected<std::int64_t, db::DbError> remove_queued_row(db::DbPool& pool, const QueuedRowKey& row) {
    return db::execute_write(pool, kRemoveGuarded, row.entity_type, row.entity_id, row.updated_at, row.version);
}

std::expected<std::int64_t, db::DbError> record_push_failure(db::DbPool& pool, std::string_view entity_type,
                                                             std::string_view entity_id, std::string_view message) {
    // The row stays eligible as before: neither attempts nor next_attempt_at changes here, so
    // holding it back takes a separate call to back_off_row or defer_row.
    return db::execute_write(pool,
                             "UPDATE pending_sync SET last_error = ?, last_attempt_at = datetime('now') "
                             "WHERE entity_type = ? AND entity_id = ?",
                             base::redact_secrets(message), entity_type, entity_id);
}

std::expected<std::int64_t, db::DbError> defer_row(db::DbPool& pool, std::string_view entity_type,
                                                   std::string_view entity_id, std::int64_t seconds) {
    // The bound text and the SQL suffix join into one SQLite time modifier: 30 becomes "+30", then
    // "+30 seconds". The plus sign is added here, so `seconds` must not be negative.
    return db::execute_write(pool,
                             "UPDATE pending_sync SET next_attempt_at = datetime('now', ? || ' seconds') "
                             "WHERE entity_type = ? AND entity_id = ?",
                             "+" + std::to_string(seconds), entity_type, entity_id);
}

std::expected<std::int64_t, db::DbError> back_off_failed_batch(
    db::DbPool& pool, std::span<const QueuedRowKey> rows, std::string_view message, bool refused,
    const std::function<std::int64_t(std::int64_t)>& backoff) {
    if (rows.empty()) return 0;
    // Redacted once, ahead of the loop, so that the stored text and the logged one are the same
    // and neither carries the raw message.
    const base::Redacted kept = base::redact(message);
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::int64_t, db::DbError> {
        std::int64_t updated = 0;
        for (const auto& row : rows) {
            auto failed = conn.execute(
                "UPDATE pending_sync SET last_error = ?, last_attempt_at = datetime('now') "
                "WHERE entity_type = ? AND entity_id = ?",
                kept.str(), row.entity_type, row.entity_id);
            if (!failed) {
                log::warn(kPushStoreTarget, "Could not record the push failure for {} {} (reason was: {}): {}",
                          row.entity_type, log::untrusted(row.entity_id), kept, failed.error().text());
            }
            // Counts refusals in a row: any batch outcome other than a refusal sets the count back
            // to 0.
            auto counted = conn.execute(refused ? "UPDATE pending_sync SET batch_refusals = batch_refusals + 1 "
                                                  "WHERE entity_type = ? AND entity_id = ?"
                                                : "UPDATE pending_sync SET batch_refusals = 0 "
                                                  "WHERE entity_type = ? AND entity_id = ?",
                                        row.entity_type, row.entity_id);
            if (!counted) {
                log::warn(kPushStoreTarget, "Could not count the batch outcome for {} {}: {}", row.entity_type,
                          log::untrusted(row.entity_id), counted.error().text());
            }
            // The stored count is read inside the transaction because backoff needs the new
            // number, and QueuedRowKey does not carry it.
            auto attempts = conn.query_one<std::int64_t>(
                "SELECT COALESCE(attempts, 0) FROM pending_sync WHERE entity_type = ? AND entity_id = ?",
                row.entity_type, row.entity_id);
            // With 2 stored attempts, next is 3 and the delay is backoff(3) seconds. A failed read
            // or a missing row gives 1; for a missing row the update below then matches nothing
            // and adds 0 to the result.
            const std::int64_t next = (attempts && *attempts) ? **attempts + 1 : 1;
            // backoff is called here once per row with the transaction open, so it should be a
            // quick calculation that does no database work.
            auto scheduled = conn.execute(
                "UPDATE pending_sync SET attempts = ?, next_attempt_at = datetime('now', ? || ' seconds') "
                "WHERE entity_type = ? AND entity_id = ?",
                next, "+" + std::to_string(backoff(next)), row.entity_type, row.entity_id);
            if (!scheduled) {
                log::warn(kPushStoreTarget, "Could not back off {} {}: {}", row.entity_type,
                          log::untrusted(row.entity_id), scheduled.error().text());
                // Skips the sum, since there is no row count to add when the statement failed.
                continue;
            }
            updated += *scheduled;
        }
        return updated;
    });
}

// Writes `attempts` as the new total instead of adding to the stored one, so the caller must pass
// the count with this failure already included.
std::expected<std::int64_t, db::DbError> back_off_row(db::DbPool& pool, std::string_view entity_type,
                                                      std::string_view entity_id, std::int64_t attempts,
                                                      std::int64_t seconds) {
    return db::execute_write(pool,
                             "UPDATE pending_sync SET attempts = ?, next_attempt_at = datetime('now', ? || ' seconds') "
                             "WHERE entity_type = ? AND entity_id = ?",
                             attempts, "+" + std::to_string(seconds), entity_type, entity_id);
}

// Wraps the overload that takes a connection, which the first argument selects, so this is not
// recursion. Code already inside a transaction should call that overload directly.
std::expected<std::optional<DeadLetterCount>, db::DbError> record_sync_error(
    db::DbPool& pool, std::string_view direction, std::string_view entity_type, std::string_view entity_id,
    std::string_view error, std::optional<std::string_view> payload, std::string_view now, bool parent_missing,
    std::int64_t limit) {
    return db::run_in_transaction(pool, [&](db::Connection& conn) {
        return record_sync_error(conn, direction, entity_type, entity_id, error, payload, now, parent_missing, limit);
    });
}

std::expected<std::int64_t, db::DbError> clear_sync_error(db::DbPool& pool, std::string_view direction,
                                                          std::string_view entity_type, std::string_view entity_id) {
    return db::execute_write(pool, "DELETE FROM sync_errors WHERE direction = ? AND entity_type = ? AND entity_id = ?",
                             direction, entity_type, entity_id);
}

std::expected<void, db::DbError> insert_sync_history(db::DbPool& pool, std::string_view id,
                                                     std::string_view started_at) {
    // The status is "success" from the start, so a run that fails is shown as failed only once
    // finish_sync_history has overwritten it.
    auto r = db::execute_write(pool, "INSERT INTO sync_history (id, sync_type, status, started_at) VALUES (?, ?, ?, ?)",
                               id, "manual", "success", started_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, db::DbError> finish_sync_history(db::DbPool& pool, std::string_view id, std::string_view status,
                                                     std::string_view completed_at,
                                                     std::optional<std::string_view> error_message) {
    // Stays empty when there is no message, which keeps "no error" distinct from an error with
    // empty text.
    std::optional<std::string> kept;
    if (error_message) kept = base::redact_secrets(*error_message);
    auto r = db::execute_write(pool,
                               "UPDATE sync_history SET status = ?, completed_at = ?, error_message = ? WHERE id = ?",
                               status, completed_at, kept, id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::outbox
