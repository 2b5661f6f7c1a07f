/*
 * Appends rows to audit_log and lists them back for one business. Writing uses the caller's
 * connection, while listing is a read of its own on the pool. The changes are serialized on the
 * way in and come back as text, not parsed.
 */
#include "audit/audit.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"

namespace plivon::audit {

std::expected<void, db::DbError> write_audit_log(db::Connection& conn, const AuditEntry& entry) {
    std::optional<std::string> changes;
    if (entry.changes) {
        // write_value fills an existing string, so one is created first; without changes the
        // optional stays empty and binds NULL.
        changes.emplace();
        json::write_value(*changes, *entry.changes);
    }
    // Each call makes a new id, so writing the same entry twice gives two rows.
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

// The date bounds must use the text format of created_at: '2024-05-01' as date_to sorts before
// '2024-05-01 10:00:00' and leaves that row out. SQLite reads a negative limit as no limit.
std::expected<std::vector<StoredAuditRow>, db::DbError> list_audit_log(db::DbPool& pool, std::string_view business_id,
                                                                       const AuditFilter& filter, std::int64_t limit) {
    // Each filter applies only when its parameter is bound; the business
    // always applies.
    return pool.query_all<StoredAuditRow>(
        "SELECT id, business_id, outlet_id, entity_type, entity_id, action, actor_id, actor_name, actor_role, "
        "device_id, changes, created_at FROM audit_log WHERE business_id = ?1"
        " AND (?2 IS NULL OR entity_type = ?2)"
        " AND (?3 IS NULL OR entity_id = ?3)"
        " AND (?4 IS NULL OR actor_id = ?4)"
        " AND (?5 IS NULL OR created_at >= ?5)"
        " AND (?6 IS NULL OR created_at <= ?6)"
        " ORDER BY created_at DESC LIMIT ?7",
        business_id, filter.entity_type, filter.entity_id, filter.actor_id, filter.date_from, filter.date_to, limit);
}

}  // namespace plivon::audit
