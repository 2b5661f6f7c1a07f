#pragma once
// The reads of the desktop commands. Writes of the key-value store go
// through runtime/kv.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::desktop_commands::store {

// Owners over the whole table, whatever their organisation.
std::expected<std::int64_t, db::DbError> count_owners(db::DbPool& pool);
// The stored `app_mode`, none when the row is absent.
std::expected<std::optional<std::string>, db::DbError> stored_app_mode(db::DbPool& pool);
// Rows waiting in the outbox.
std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool);

}  // namespace plivon::desktop_commands::store
