#pragma once
// The staff area's write of a staff member from the cloud's outlet snapshot,
// on the bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <expected>

#include "areas/staff/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::staff::snapshot {

// Replaces the row that collides with it (on its id or a unique key). The
// snapshot is one outlet's: its members are written under that outlet, live
// and without a user (`user_id` and `deleted_at` are not written).
std::expected<void, db::DbError> replace_staff_member(db::Connection& conn, const CloudStaffMember& r);

}  // namespace plivon::staff::snapshot
