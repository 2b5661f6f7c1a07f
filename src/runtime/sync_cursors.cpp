/*
 * Reads, moves and clears the pull cursors in `entity_sync_state`, a timestamp text for an entity
 * type. Reading and moving use the caller's connection and so belong to any transaction open on
 * it, while clearing goes through the pool. Moving a cursor only updates, so after a clear it
 * matches nothing, and still succeeds, until a row is inserted again.
 */
#include "runtime/sync_cursors.hpp"

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"

namespace plivon::runtime {
namespace {

struct CursorRow {
    std::string entity_type;
    std::string last_synced_at;
};
BOOST_DESCRIBE_STRUCT(CursorRow, (), (entity_type, last_synced_at))

}  // namespace

// Leaves `updated_at` out of its statement, unlike advance_pull_cursor(), which stamps the row as
// well.
std::expected<void, db::DbError> set_pull_cursor(db::Connection& conn, std::string_view entity_type,
                                                 std::string_view last_synced_at) {
    auto r = conn.execute("UPDATE entity_sync_state SET last_synced_at = ? WHERE entity_type = ?", last_synced_at,
                          entity_type);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::map<std::string, std::string, std::less<>>, db::DbError> read_pull_cursors(db::Connection& conn) {
    auto rows = conn.query_all<CursorRow>("SELECT entity_type, last_synced_at FROM entity_sync_state");
    if (!rows) return std::unexpected(std::move(rows.error()));
    // With std::less<> a caller can look up a cursor by string_view without building a string.
    std::map<std::string, std::string, std::less<>> cursors;
    for (auto& row : *rows) cursors[std::move(row.entity_type)] = std::move(row.last_synced_at);
    return cursors;
}

std::expected<void, db::DbError> advance_pull_cursor(db::Connection& conn, std::string_view entity_type,
                                                     std::string_view server_timestamp) {
    auto r = conn.execute(
        "UPDATE entity_sync_state SET last_synced_at = ?, updated_at = datetime('now') "
        "WHERE entity_type = ?",
        server_timestamp, entity_type);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, db::DbError> clear_pull_cursors(db::DbPool& pool) {
    auto r = db::execute_write(pool, "DELETE FROM entity_sync_state");
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::runtime
