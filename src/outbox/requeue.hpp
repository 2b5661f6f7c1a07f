#pragma once
// Queuing a set of entities again, chosen by a query, without the recorder's
// replace: a row already waiting keeps its operation (a waiting "delete"
// stays a delete) and its last error, and only becomes eligible again at once.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::outbox {

inline constexpr std::string_view kRequeueHead =
    "INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) "
    "SELECT ?, id, 'upsert', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM (";
inline constexpr std::string_view kRequeueTail =
    ") WHERE true ON CONFLICT(entity_type, entity_id) DO UPDATE SET updated_at = excluded.updated_at, "
    "attempts = 0, next_attempt_at = NULL, batch_refusals = 0";

// Queues an "upsert" of `entity_type` for every `id` that `id_query` selects,
// on the caller's transaction; `args` are bound to the query's parameters
// (the entity type takes the first place, so they are numbered from 2 when
// the query numbers them). The query is a fixed text of the caller's code
// that selects one column `id`; it is never built from request text. The
// database selects and writes the rows itself. Returns the rows written.
template <class... Args>
std::expected<std::int64_t, db::DbError> requeue_upserts(db::Connection& conn, std::string_view entity_type,
                                                         std::string_view id_query, const Args&... args) {
    std::string sql;
    sql.reserve(kRequeueHead.size() + id_query.size() + kRequeueTail.size());
    sql.append(kRequeueHead).append(id_query).append(kRequeueTail);
    return conn.execute(sql, entity_type, args...);
}

}  // namespace plivon::outbox
