#pragma once
// The inventory area's write of a stock level from the cloud's outlet
// snapshot, on the bootstrap's open transaction (no outbox row, no ledger
// row: the level is the cloud's count, not a movement).

#include <expected>

#include "areas/inventory/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::inventory::snapshot {

// Replaces the row that collides with it (on its id or on its business,
// outlet and item), under the snapshot's id.
std::expected<void, db::DbError> replace_level(db::Connection& conn, const CloudLevel& r);

}  // namespace plivon::inventory::snapshot
