#pragma once
// The writes the cloud push makes to the outbox and its dead letters, and
// the rows of the manual sync history. The push itself (sync/) decides; the
// statements that change these tables live here, with their owner.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::outbox {

// One outbox row as a push batch read it. `version` is the row's rowid: a
// row recorded again gets a larger one (INSERT OR REPLACE inserts anew), so
// a row still carrying the version and time the batch read is the very
// record the batch sent.
struct QueuedRowKey {
    std::string entity_type;
    std::string entity_id;
    std::string updated_at;
    std::int64_t version = 0;
};

// Removes the rows the cloud accepted, in one write, each only while it is
// still the record that was sent (a change recorded since stays queued), and
// clears their "push" dead letters. Returns the rows removed.
std::expected<std::int64_t, db::DbError> remove_accepted_rows(db::DbPool& pool, std::span<const QueuedRowKey> rows);

// Removes one row under the same guard (an entity gone locally, a
// quarantined record). Returns 1 when removed, 0 when it had changed.
std::expected<std::int64_t, db::DbError> remove_queued_row(db::DbPool& pool, const QueuedRowKey& row);

// Stores the failure text and time on the row.
std::expected<std::int64_t, db::DbError> record_push_failure(db::DbPool& pool, std::string_view entity_type,
                                                             std::string_view entity_id, std::string_view message);

// Holds a row back for `seconds` without counting an attempt (its payload
// could not be read).
std::expected<std::int64_t, db::DbError> defer_row(db::DbPool& pool, std::string_view entity_type,
                                                   std::string_view entity_id, std::int64_t seconds);

// A whole batch that got no usable answer: every row gets the message, its
// whole-batch refusal count raised (`refused`) or reset, its attempts raised
// by one and its next attempt put off by backoff(new attempts) seconds. One
// write; a row's failed statement is logged and the others go on. Returns
// the rows backed off.
std::expected<std::int64_t, db::DbError> back_off_failed_batch(
    db::DbPool& pool, std::span<const QueuedRowKey> rows, std::string_view message, bool refused,
    const std::function<std::int64_t(std::int64_t)>& backoff);

// Sets the row's attempts to `attempts` and its next attempt `seconds` ahead.
std::expected<std::int64_t, db::DbError> back_off_row(db::DbPool& pool, std::string_view entity_type,
                                                      std::string_view entity_id, std::int64_t attempts,
                                                      std::int64_t seconds);

struct DeadLetterCount {
    std::int64_t attempts = 1;
    bool quarantined = false;
};
// Inserts or updates the dead letter of (direction, type, id): a new failure
// raises its attempts, keeps the earlier payload when none is given, clears
// resolved_at, and quarantines it once attempts reach `limit` (never for a
// missing parent). `now` is the time text of first_seen_at / last_seen_at.
std::expected<std::optional<DeadLetterCount>, db::DbError> record_sync_error(
    db::DbPool& pool, std::string_view direction, std::string_view entity_type, std::string_view entity_id,
    std::string_view error, std::optional<std::string_view> payload, std::string_view now, bool parent_missing,
    std::int64_t limit);

std::expected<std::int64_t, db::DbError> clear_sync_error(db::DbPool& pool, std::string_view direction,
                                                          std::string_view entity_type, std::string_view entity_id);

// The row of a manual sync run: inserted as "success" when it starts,
// completed once at its end.
std::expected<void, db::DbError> insert_sync_history(db::DbPool& pool, std::string_view id,
                                                     std::string_view started_at);
std::expected<void, db::DbError> finish_sync_history(db::DbPool& pool, std::string_view id, std::string_view status,
                                                     std::string_view completed_at,
                                                     std::optional<std::string_view> error_message);

}  // namespace plivon::outbox
