#pragma once
// The rows the sync screens read: the outbox by entity type, the dead
// letters set aside, the newest sync run and the outbox rows one by one.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::sync_status {

// The outbox rows of one entity type.
struct SyncErrorSummary {
    std::string entity_type;
    std::int64_t count = 0;
    std::int64_t error_count = 0;
    // The greatest error text of the type (byte order); none when no row has one.
    std::optional<std::string> sample_error;
};
BOOST_DESCRIBE_STRUCT(SyncErrorSummary, (), (entity_type, count, error_count, sample_error))

// One quarantined dead letter.
struct SyncErrorRow {
    std::string direction;
    std::string entity_type;
    std::string entity_id;
    std::string error;
    std::int64_t attempts = 0;
    std::string first_seen_at;
    std::string last_seen_at;
};
BOOST_DESCRIBE_STRUCT(SyncErrorRow, (),
                      (direction, entity_type, entity_id, error, attempts, first_seen_at, last_seen_at))

// The newest sync run (finished runs first).
struct SyncRun {
    std::optional<std::string> sync_type;
    std::optional<std::string> status;
    std::optional<std::int64_t> entities_pushed;
    std::optional<std::int64_t> entities_pulled;
    std::optional<std::string> error_message;
};
BOOST_DESCRIBE_STRUCT(SyncRun, (), (sync_type, status, entities_pushed, entities_pulled, error_message))

// One outbox row with a readable name of its entity.
struct PendingSyncDetail {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    std::optional<std::string> label;
    std::optional<std::string> last_error;
    std::optional<std::string> last_attempt_at;
};
BOOST_DESCRIBE_STRUCT(PendingSyncDetail, (),
                      (entity_type, entity_id, operation, updated_at, label, last_error, last_attempt_at))

// The outbox and table figures of one synced entity type.
struct EntitySyncStats {
    std::string entity_type;
    std::int64_t total_count = 0;
    std::int64_t pending_sync = 0;
    std::optional<std::string> last_synced_at;
};

}  // namespace plivon::sync_status
