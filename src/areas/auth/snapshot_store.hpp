#pragma once
// The sign-in area's write of an organisation that the cloud names (the
// outlet bootstrap and pairing completion), on the caller's connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::auth::snapshot {

// Inserts the organisation unless one with that id exists (which keeps its
// name and slug).
std::expected<void, db::DbError> insert_organization_if_absent(db::Connection& conn, std::string_view id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> slug);

}  // namespace plivon::auth::snapshot
