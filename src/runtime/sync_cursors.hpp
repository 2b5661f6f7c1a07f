#pragma once
// The pull cursors of `entity_sync_state`: per entity type, the cloud time
// up to which its rows have been pulled.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::runtime {

// Sets the cursor of an entity type on the caller's connection (normally
// inside its write transaction); an entity type without a row is left
// without one. Rewinding it to the epoch makes the next pull take every row
// of that type again.
std::expected<void, db::DbError> set_pull_cursor(db::Connection& conn, std::string_view entity_type,
                                                 std::string_view last_synced_at);

// Every cursor row, entity type to cursor.
std::expected<std::map<std::string, std::string, std::less<>>, db::DbError> read_pull_cursors(db::Connection& conn);

// Moves the cursor of a type the pull finished to the reply's time, stamping
// the row's updated_at; a type without a row is left without one.
std::expected<void, db::DbError> advance_pull_cursor(db::Connection& conn, std::string_view entity_type,
                                                     std::string_view server_timestamp);
// Deletes every pull cursor, outside any transaction: the next pull takes
// every entity type from the start.
std::expected<void, db::DbError> clear_pull_cursors(db::DbPool& pool);

}  // namespace plivon::runtime
