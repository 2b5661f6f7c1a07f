#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "areas/counters/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::counters {

// A till counter pulled from the cloud, in the statement's column order.
std::expected<std::int64_t, db::DbError> merge_pulled_counter(db::Connection& conn,
                                                              std::span<const db::SqlValue> values) {
    static constexpr std::string_view kSql =
        "INSERT INTO counters (id, business_id, outlet_id, name, prefix, current_device_id, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "prefix = excluded.prefix, current_device_id = excluded.current_device_id, updated_at = "
        "excluded.updated_at WHERE strftime('%Y-%m-%d %H:%M:%f', excluded.updated_at) > "
        "strftime('%Y-%m-%d %H:%M:%f', counters.updated_at) AND counters.business_id = "
        "excluded.business_id";
    return conn.execute_values(kSql, values);
}
}  // namespace plivon::counters
