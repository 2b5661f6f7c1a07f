#pragma once
// The cursor of the cloud's stock movements: the `entity_sync_state` row
// "inventory_movements". Its epoch value means that the outlet has taken no
// starting point from the cloud's levels yet; the stock pull keeps the
// outlet it seeded for under the `cloud_sync_state` keys
// stock_cursor_outlet_id and stock_cursor_since.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::runtime {

inline constexpr std::string_view kStockMovementsEntity = "inventory_movements";
// The column's default: no starting point.
inline constexpr std::string_view kStockCursorEpoch = "1970-01-01T00:00:00Z";

// The stored cursor; none when the row is missing.
std::expected<std::optional<std::string>, db::DbError> read_stock_cursor(db::Connection& conn);

// Sets the cursor and stamps the row (SQLite's datetime('now')); a missing
// row stays missing.
std::expected<void, db::DbError> write_stock_cursor(db::Connection& conn, std::string_view value);

}  // namespace plivon::runtime
