#include "runtime/sync_cursors.hpp"

#include <expected>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::runtime {

std::expected<void, db::DbError> set_pull_cursor(db::Connection& conn, std::string_view entity_type,
                                                 std::string_view last_synced_at) {
    auto r = conn.execute("UPDATE entity_sync_state SET last_synced_at = ? WHERE entity_type = ?", last_synced_at,
                          entity_type);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, db::DbError> clear_pull_cursors(db::DbPool& pool) {
    auto r = pool.execute("DELETE FROM entity_sync_state");
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::runtime
