/*
 * Reads and writes the stock movements cursor on the caller's connection, so both take part in
 * whatever transaction is open there.
 */
#include "runtime/stock_cursor.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::runtime {

std::expected<std::optional<std::string>, db::DbError> read_stock_cursor(db::Connection& conn) {
    return conn.query_one<std::string>("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = ?",
                                       kStockMovementsEntity);
}

std::expected<void, db::DbError> write_stock_cursor(db::Connection& conn, std::string_view value) {
    auto r = conn.execute(
        "UPDATE entity_sync_state SET last_synced_at = ?, updated_at = datetime('now') WHERE entity_type = ?", value,
        kStockMovementsEntity);
    // Only a failed statement is an error; an update that matched no row also counts as success,
    // so the caller is not told of it.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::runtime
