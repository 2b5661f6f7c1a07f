#pragma once
// The roles area's write of a role from the cloud's outlet snapshot, on the
// bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <expected>

#include "areas/roles/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::roles::snapshot {

// Replaces the row that collides with it (on its id or a unique key). The
// times are not written: the row carries the time it was written at.
std::expected<void, db::DbError> replace_role(db::Connection& conn, const CloudRole& r);

}  // namespace plivon::roles::snapshot
