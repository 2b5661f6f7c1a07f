#include "areas/sync_status/store.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/sync_status/records.hpp"
#include "db/pool.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::sync_status::store {
namespace {

struct LabelQuery {
    std::string_view entity_type;
    std::string_view sql;
};
// venue_tables has no name column: its readable name is the table number.
constexpr std::array kLabelQueries{
    LabelQuery{"bill", "SELECT bill_number FROM bills WHERE id = ?"},
    LabelQuery{"item", "SELECT name FROM items WHERE id = ?"},
    LabelQuery{"order", "SELECT order_number FROM orders WHERE id = ?"},
    LabelQuery{"category", "SELECT name FROM categories WHERE id = ?"},
    LabelQuery{"order_item", "SELECT item_name FROM order_items WHERE id = ?"},
    LabelQuery{"venue_table", "SELECT table_number FROM venue_tables WHERE id = ?"},
    LabelQuery{"bill_payment", "SELECT payment_method || ' ' || CAST(amount AS TEXT) FROM bill_payments WHERE id = ?"},
    LabelQuery{"item_variant", "SELECT name FROM item_variants WHERE id = ?"},
};

}  // namespace

Result<std::int64_t> count_pending(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
}

Result<std::optional<std::string>> cloud_state_value(db::DbPool& pool, std::string_view key) {
    return runtime::cloud_state_read(pool, key);
}

Result<std::optional<SyncRun>> newest_sync_run(db::DbPool& pool) {
    // SQLite sorts NULL lowest: a descending order puts unfinished runs last.
    return pool.query_one<SyncRun>(
        "SELECT sync_type, status, entities_pushed, entities_pulled, error_message FROM sync_history "
        "ORDER BY completed_at DESC LIMIT 1");
}

Result<std::vector<SyncErrorSummary>> pending_by_entity(db::DbPool& pool) {
    return pool.query_all<SyncErrorSummary>(
        "SELECT entity_type, COUNT(*) as count, SUM(CASE WHEN last_error IS NOT NULL THEN 1 ELSE 0 END) as "
        "error_count, MAX(last_error) as sample_error FROM pending_sync GROUP BY entity_type ORDER BY count DESC");
}

Result<std::vector<SyncErrorRow>> quarantined(db::DbPool& pool) {
    return pool.query_all<SyncErrorRow>(
        "SELECT direction, entity_type, entity_id, error, attempts, first_seen_at, last_seen_at\n"
        "         FROM sync_errors\n"
        "         WHERE quarantined = 1 AND resolved_at IS NULL\n"
        "         ORDER BY last_seen_at DESC");
}

Result<std::int64_t> count_rows(db::DbPool& pool, std::string_view table) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
}

Result<std::optional<std::string>> newest_update(db::DbPool& pool, std::string_view table) {
    return pool.query_scalar<std::optional<std::string>>("SELECT MAX(updated_at) FROM " + std::string(table));
}

Result<std::int64_t> count_pending_of(db::DbPool& pool, std::string_view entity_type) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ?", entity_type);
}

Result<std::vector<PendingSyncDetail>> pending_rows(db::DbPool& pool, const std::optional<std::string>& entity_type) {
    if (entity_type) {
        return pool.query_all<PendingSyncDetail>(
            "SELECT entity_type, entity_id, operation, updated_at, NULL AS label, last_error, last_attempt_at "
            "FROM pending_sync WHERE entity_type = ? ORDER BY (last_error IS NOT NULL) DESC, updated_at DESC",
            *entity_type);
    }
    return pool.query_all<PendingSyncDetail>(
        "SELECT entity_type, entity_id, operation, updated_at, NULL AS label, last_error, last_attempt_at "
        "FROM pending_sync ORDER BY entity_type, (last_error IS NOT NULL) DESC, updated_at DESC");
}

Result<std::optional<std::string>> entity_label(db::DbPool& pool, std::string_view entity_type,
                                                std::string_view entity_id) {
    for (const LabelQuery& q : kLabelQueries) {
        if (q.entity_type != entity_type) continue;
        auto row = pool.query_one<std::optional<std::string>>(q.sql, entity_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::optional<std::string>();
        return **row;
    }
    return std::optional<std::string>();
}

}  // namespace plivon::sync_status::store
