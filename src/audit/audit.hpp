#pragma once
// The shared audit writer: one `audit_log` row, written in the caller's
// transaction so it lands or vanishes with the change it records.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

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

}  // namespace plivon::audit
