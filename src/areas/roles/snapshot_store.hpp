#pragma once
// The roles area's write of a role from the cloud's outlet snapshot, on the
// bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::roles::snapshot {

struct RoleRow {
    std::string id, business_id, name, slug, permissions;
};
// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_role(db::Connection& conn, const RoleRow& r);

}  // namespace plivon::roles::snapshot
