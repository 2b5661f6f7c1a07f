#pragma once
// The venue tables' write of a table from the cloud's outlet snapshot, on the
// bootstrap's open transaction (no outbox row: the row is the cloud's).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::tables::snapshot {

struct TableRow {
    std::string id, business_id, outlet_id;
    std::optional<std::string> table_number;
    std::int64_t seats = 2;
    std::string status;
    bool active = true;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};
// Replaces the row that collides with it (on its id or a unique key).
std::expected<void, db::DbError> replace_table(db::Connection& conn, const TableRow& r);

}  // namespace plivon::tables::snapshot
