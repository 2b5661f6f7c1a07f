/*
 * Keeps failed sync records in `sync_errors`, one row per direction, entity type and entity id, on
 * the connection it is given. An upsert counts repeated failures and decides whether the row is
 * quarantined, a delete by the same three columns ends the count, and a query hands back the ids
 * that have a pull row. Database errors go back to the caller unchanged.
 */
#include "outbox/dead_letters.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "base/redact.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/push_store.hpp"

namespace plivon::outbox {
namespace {

struct DeadLetterTally {
    std::int64_t attempts = 0;
    std::int64_t quarantined = 0;
};
BOOST_DESCRIBE_STRUCT(DeadLetterTally, (), (attempts, quarantined))

}  // namespace

std::expected<std::optional<DeadLetterCount>, db::DbError> record_sync_error(
    db::Connection& conn, std::string_view direction, std::string_view entity_type, std::string_view entity_id,
    std::string_view error, std::optional<std::string_view> payload, std::string_view now, bool parent_missing,
    std::int64_t limit) {
    // The conflict is judged by the three columns, not by this id, and an update leaves the stored
    // id alone.
    const std::string id = std::string(direction) + ":" + std::string(entity_type) + ":" + std::string(entity_id);
    // What the caller passes has been redacted where it was made; this keeps
    // the table clear of secrets whoever calls.
    const std::string kept_error = base::redact_secrets(error);
    // Without a payload this stays empty, and COALESCE then keeps the one stored by an earlier
    // failure.
    std::optional<std::string> kept_payload;
    if (payload) kept_payload = base::redact_secrets(*payload);
    // With limit 3, the first failure inserts attempts 1, the second makes it 2, and the third
    // reaches 3 and sets quarantined to 1. A missing parent still adds an attempt but forces
    // quarantined to 0, even on a row that had reached the limit. first_seen_at is set by the
    // insert alone.
    auto rows = conn.query_all<DeadLetterTally>(
        "INSERT INTO sync_errors (id, direction, entity_type, entity_id, error, payload, attempts, first_seen_at, "
        "last_seen_at, quarantined) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, 0) "
        "ON CONFLICT(direction, entity_type, entity_id) DO UPDATE SET error = excluded.error, "
        "payload = COALESCE(excluded.payload, sync_errors.payload), attempts = sync_errors.attempts + 1, "
        "last_seen_at = excluded.last_seen_at, resolved_at = NULL, "
        "quarantined = CASE WHEN ? THEN 0 WHEN sync_errors.attempts + 1 >= ? THEN 1 ELSE 0 END "
        "RETURNING attempts, quarantined",
        id, direction, entity_type, entity_id, kept_error, kept_payload, now, now, parent_missing, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<DeadLetterCount>{};
    return std::optional<DeadLetterCount>(DeadLetterCount{rows->front().attempts, rows->front().quarantined != 0});
}

std::expected<std::int64_t, db::DbError> clear_sync_error(db::Connection& conn, std::string_view direction,
                                                          std::string_view entity_type, std::string_view entity_id) {
    // Since the row goes altogether, a later failure inserts a new one that starts at attempts 1.
    return conn.execute("DELETE FROM sync_errors WHERE direction = ? AND entity_type = ? AND entity_id = ?", direction,
                        entity_type, entity_id);
}

std::expected<std::set<std::string, std::less<>>, db::DbError> pull_dead_letter_ids(db::Connection& conn,
                                                                                    std::string_view entity_type) {
    auto ids = conn.query_all<std::string>(
        "SELECT entity_id FROM sync_errors WHERE direction = 'pull' AND entity_type = ?", entity_type);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::set<std::string, std::less<>>(std::make_move_iterator(ids->begin()),
                                              std::make_move_iterator(ids->end()));
}

}  // namespace plivon::outbox
