#include <expected>
#include <string_view>

#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/counters/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::counters {

// A till counter pulled from the cloud, in the statement's column order.
std::expected<outbox::Merged, db::DbError> merge_cloud_counter(db::Connection& conn, const CloudCounter& c) {
    static const auto sql = common::newer_upsert<CloudCounter>(
        {.table = "counters", .tail = common::pulled_row_wins("counters")});
    return common::newer_merged(conn, "counters", c.id, c.business_id, common::upsert_row(conn, sql, c));
}
}  // namespace plivon::counters
