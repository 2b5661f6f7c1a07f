#include "audit/audit.hpp"
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "json/writer.hpp"

namespace plivon::audit {

std::expected<void, db::DbError> write_audit_log(db::Connection& conn, const AuditEntry& entry) {
    std::optional<std::string> changes;
    if (entry.changes) {
        changes.emplace();
        json::write_value(*changes, *entry.changes);
    }
    auto r = conn.execute(
        "INSERT INTO audit_log (\n"
        "    id, business_id, outlet_id, entity_type, entity_id, action,\n"
        "    actor_id, actor_name, actor_role, device_id, changes, created_at\n"
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now')))",
        base::new_uuid_v4(), entry.business_id, entry.outlet_id, entry.entity_type, entry.entity_id, entry.action,
        entry.actor_id, entry.actor_name, entry.actor_role, entry.device_id, changes, entry.created_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::audit
