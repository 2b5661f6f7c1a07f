#pragma once
// What the cloud receives for one outbox row: the entity's current row as a
// JSON object, the order in which entity types are pushed, and the statement
// that selects a push batch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/priority.hpp"

namespace plivon::sync {

// The push order of entity types is the outbox's (outbox/priority.hpp).
using outbox::kPushEntityPriority;
using outbox::push_priority_case;

// The batch selection: entity_type, entity_id, operation, updated_at and
// the row's version (rowid) of the due rows that no backing-off bill or
// order holds back, in push order; one parameter, the LIMIT.
std::string build_outbox_query();

// The name the cloud knows a stored type by ("printer" -> "outlet_printer",
// "bill_payment" -> "payment").
std::string_view cloud_entity_type(std::string_view stored);

// One row read with SELECT * as the payload object (members in ascending
// name order): NULL and BLOB -> null, text holding a JSON array or object ->
// that value, other text -> string, integer -> integer, real -> number
// (infinite -> 0).
nlohmann::json row_to_json(sqlite3_stmt* statement);

struct FetchError {
    std::string text;
};
// The entity's payload; none when the row is gone, the type unknown, a
// composite id malformed or a bill has no orders; or the database's text.
using FetchOutcome = std::variant<std::monostate, nlohmann::json, FetchError>;
FetchOutcome fetch_entity(db::Connection& conn, std::string_view entity_type, std::string_view entity_id);
FetchOutcome fetch_entity(db::DbPool& pool, std::string_view entity_type, std::string_view entity_id);

// The selected outlet's sync_push_batch_size clamped to 10..500, else 200.
std::int64_t push_batch_size(db::DbPool& pool, const std::optional<std::string>& outlet_id);

}  // namespace plivon::sync
