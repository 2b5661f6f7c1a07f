#pragma once
// The staff area's write of a staff member from the cloud's outlet snapshot,
// on the bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::staff::snapshot {

struct StaffRow {
    std::string id, business_id, outlet_id, name, staff_code;
    std::optional<std::string> pin_hash, role_id;
    bool is_active = true;
    std::string created_at, updated_at;
};
// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_staff_member(db::Connection& conn, const StaffRow& r);

}  // namespace plivon::staff::snapshot
