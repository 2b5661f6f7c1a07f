#pragma once
// The venue tables' write of a table from the cloud's outlet snapshot, on the
// bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <expected>

#include "areas/tables/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::tables::snapshot {

// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_table(db::Connection& conn, const CloudTable& r);

}  // namespace plivon::tables::snapshot
