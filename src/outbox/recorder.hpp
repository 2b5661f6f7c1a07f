#pragma once
// The outbox recorder. Every writer that changes an entity the cloud must
// learn about records it here, in its own transaction, right after writing
// the entity. One row per entity: recording again replaces the row, takes
// the newest operation and time, and makes a backing-off row eligible again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace plivon::outbox {

inline constexpr std::string_view kUpsert = "upsert";
inline constexpr std::string_view kDelete = "delete";

// A failure is returned: the caller fails its own operation and its
// transaction rolls back with the entity change.
std::expected<void, db::DbError> record_sync_operation(db::Connection& conn, std::string_view entity_type,
                                                       std::string_view entity_id, std::string_view operation);

// One line of the worker's outbox snapshot:
// "  - <op> <type> <id> (queued <time>)[, retry after <t>][ — <error>]".
struct OutboxSnapshotRow {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string updated_at;
    std::optional<std::string> last_error;
    std::optional<std::string> next_attempt_at;
};
std::string stuck_item_line(const OutboxSnapshotRow& row);

// "<op> <type> (<first 8 characters of the id>)".
std::string push_item_label(std::string_view entity_type, std::string_view entity_id, std::string_view operation);

}  // namespace plivon::outbox
