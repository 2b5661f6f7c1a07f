#pragma once
// The cloud's stock movements: one movement into the ledger and the level it
// moves, on the caller's transaction, for the pull ("inventory_movements")
// and for the movements the stock snapshot carries.

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::cloud_rows {

// `level_includes_movement`: the stock snapshot's movements are already in
// the levels it took, so they move none; `now` stamps the level a pulled one
// moves.
Applied apply_stock_movement_at(db::Connection& conn, const nlohmann::json& movement, bool level_includes_movement,
                                base::SystemTime now);
// `from_snapshot` is true when the stock snapshot applies the row, false for
// the regular pull; stamped now.
Applied apply_stock_movements(db::Connection& conn, const nlohmann::json& row, bool from_snapshot);

}  // namespace plivon::sync::cloud_rows
