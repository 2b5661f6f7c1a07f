#pragma once
// The inventory area's write of a stock level from the cloud's outlet
// snapshot, on the bootstrap's open transaction (no outbox row, no ledger
// row: the level is the cloud's count, not a movement).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::inventory::snapshot {

struct LevelRow {
    std::string id, business_id, outlet_id;
    std::optional<std::string> item_id;
    double current_quantity = 0;
    std::string unit;
    double min_quantity = 0;
    std::string updated_at;
};
// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_level(db::Connection& conn, const LevelRow& r);

}  // namespace plivon::inventory::snapshot
