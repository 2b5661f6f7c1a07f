#pragma once
// The reads behind the sync screens. Nothing here writes; every value from
// outside is bound, and table names come only from the fixed list of synced
// entity types.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/sync_status/records.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::sync_status::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

Result<std::int64_t> count_pending(db::DbPool& pool);
Result<std::optional<std::string>> cloud_state_value(db::DbPool& pool, std::string_view key);
// The newest run: finished runs by completion, newest first; an unfinished
// one only when none has finished.
Result<std::optional<SyncRun>> newest_sync_run(db::DbPool& pool);
Result<std::vector<SyncErrorSummary>> pending_by_entity(db::DbPool& pool);
Result<std::vector<SyncErrorRow>> quarantined(db::DbPool& pool);

// All rows of a table of the fixed list, the table's newest updated_at, and
// the outbox rows of an entity type.
Result<std::int64_t> count_rows(db::DbPool& pool, std::string_view table);
Result<std::optional<std::string>> newest_update(db::DbPool& pool, std::string_view table);
Result<std::int64_t> count_pending_of(db::DbPool& pool, std::string_view entity_type);

// The outbox rows (label left empty): with an entity type only that type's,
// rows with an error first, then the newest.
Result<std::vector<PendingSyncDetail>> pending_rows(db::DbPool& pool, const std::optional<std::string>& entity_type);
// A readable name of an entity: none for a type without a label query, a
// missing row or a NULL value.
Result<std::optional<std::string>> entity_label(db::DbPool& pool, std::string_view entity_type,
                                                std::string_view entity_id);

}  // namespace plivon::sync_status::store
