#pragma once
// The dead letters of `sync_errors` on the caller's connection, for the pull,
// whose records and clears belong to its one open transaction and so take
// effect only when it commits. (The push writes the same table through the
// pool, push_store.hpp.)

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/push_store.hpp"

namespace plivon::outbox {

// The same upsert as the pool form of record_sync_error (push_store.hpp).
std::expected<std::optional<DeadLetterCount>, db::DbError> record_sync_error(
    db::Connection& conn, std::string_view direction, std::string_view entity_type, std::string_view entity_id,
    std::string_view error, std::optional<std::string_view> payload, std::string_view now, bool parent_missing,
    std::int64_t limit);

std::expected<std::int64_t, db::DbError> clear_sync_error(db::Connection& conn, std::string_view direction,
                                                          std::string_view entity_type, std::string_view entity_id);

// The entity ids of every pull dead letter of the type, whatever its state.
std::expected<std::set<std::string, std::less<>>, db::DbError> pull_dead_letter_ids(db::Connection& conn,
                                                                                    std::string_view entity_type);

}  // namespace plivon::outbox
