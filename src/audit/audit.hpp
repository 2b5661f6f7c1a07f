#pragma once
// The shared audit writer: one `audit_log` row, written in the caller's
// transaction so it lands or vanishes with the change it records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::audit {

struct AuditEntry {
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string entity_type;
    std::string entity_id;
    std::string action;
    std::optional<std::string> actor_id;
    std::optional<std::string> actor_name;
    std::optional<std::string> actor_role;
    std::optional<std::string> device_id;
    // Stored as compact JSON with object keys in ascending order; a JSON
    // null is stored as "null", an absent value as NULL.
    std::optional<nlohmann::json> changes;
    // None: the column default (datetime('now')).
    std::optional<std::string> created_at;
};

std::expected<void, db::DbError> write_audit_log(db::Connection& conn, const AuditEntry& entry);

// One `audit_log` row as stored: `changes` is the JSON text, if any.
struct StoredAuditRow {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string entity_type;
    std::string entity_id;
    std::string action;
    std::optional<std::string> actor_id;
    std::optional<std::string> actor_name;
    std::optional<std::string> actor_role;
    std::optional<std::string> device_id;
    std::optional<std::string> changes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(StoredAuditRow, (),
                      (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, actor_name, actor_role,
                       device_id, changes, created_at))

// Filters of a listing: each applies when set (an empty text filters for
// the empty text); the dates bound `created_at` on both sides inclusively.
struct AuditFilter {
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> actor_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};

// The business's newest rows that pass every filter, newest first, at most
// `limit` of them.
std::expected<std::vector<StoredAuditRow>, db::DbError> list_audit_log(db::DbPool& pool, std::string_view business_id,
                                                                       const AuditFilter& filter, std::int64_t limit);

}  // namespace plivon::audit
