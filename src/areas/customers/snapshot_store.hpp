#pragma once
// The customer directory's write of a customer from the cloud's outlet
// snapshot, on the bootstrap's open transaction (no outbox row).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::customers::snapshot {

struct CustomerRow {
    std::string id, business_id, name;
    std::optional<std::string> phone, email, address;
    std::string created_at, updated_at;
};
// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_customer(db::Connection& conn, const CustomerRow& r);

}  // namespace plivon::customers::snapshot
