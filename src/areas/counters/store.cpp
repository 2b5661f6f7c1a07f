#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "areas/common/pulled_merge.hpp"
#include "areas/counters/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::counters {

// A till counter pulled from the cloud, in the statement's column order.
std::expected<outbox::Merged, db::DbError> merge_cloud_counter(db::Connection& conn, const CloudCounter& c) {
    static const std::string kSql =
        std::string(
            "INSERT INTO counters (id, business_id, outlet_id, name, prefix, current_device_id, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name "
            "= excluded.name, prefix = excluded.prefix, current_device_id = excluded.current_device_id, "
            "updated_at = excluded.updated_at") +
        common::pulled_row_wins("counters");
    auto done = conn.upsert(kSql, c.id, c.business_id, c.outlet_id, c.name, c.prefix, c.current_device_id, c.created_at,
                            c.updated_at);
    if (!done) return std::unexpected(std::move(done.error()));
    return common::newer_outcome(conn, *done, "counters", c.id, c.business_id);
}
}  // namespace plivon::counters
