/*
 * Runs the SQL reads of the desktop commands on the pool, with ids and keys bound through
 * placeholders. Most functions hand a database error back to the caller, while the two name
 * look-ups turn it into none. No state is kept between calls and no transaction spans them, so two
 * reads in a row may see different data.
 */
#include "areas/desktop_commands/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/keys.hpp"

namespace plivon::desktop_commands::store {

std::expected<std::int64_t, db::DbError> count_owners(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM organization_members WHERE role = 'owner'");
}

std::expected<std::optional<std::string>, db::DbError> stored_app_mode(db::DbPool& pool) {
    // The outer expected carries a failed read, the inner optional an absent row; callers have to
    // test both.
    return pool.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", runtime::keys::kAppMode);
}

std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
}

std::expected<std::vector<OutletListEntry>, db::DbError> list_outlets(db::DbPool& pool,
                                                                      const std::string& business_id) {
    return pool.query_all<OutletListEntry>("SELECT id, name FROM outlets WHERE business_id = ?", business_id);
}

std::expected<std::vector<RoleListEntry>, db::DbError> list_roles(db::DbPool& pool, const std::string& business_id) {
    return pool.query_all<RoleListEntry>(
        "SELECT id, business_id, name, slug, permissions FROM roles WHERE business_id = ?", business_id);
}

std::expected<std::vector<StaffListEntry>, db::DbError> list_staff(db::DbPool& pool, const std::string& business_id,
                                                                   const std::optional<std::string>& outlet_id) {
    constexpr std::string_view kSelect =
        "SELECT id, business_id, name, staff_code, role_id, is_active, outlet_id, created_at, updated_at "
        "FROM staff_members WHERE business_id = ?";
    // With an outlet, staff tied to no outlet are listed too; without one, the whole business is.
    // Inactive staff are not filtered out in either case, and no order is promised.
    if (outlet_id) {
        return pool.query_all<StaffListEntry>(std::string(kSelect) + " AND (outlet_id = ? OR outlet_id IS NULL)",
                                              business_id, *outlet_id);
    }
    return pool.query_all<StaffListEntry>(kSelect, business_id);
}

std::expected<std::optional<std::string>, db::DbError> next_retry_at(db::DbPool& pool) {
    // MIN over no rows is NULL, hence the optional inside the scalar. datetime() brings both sides
    // to one UTC form before comparing; a retry already due, or a time SQLite cannot parse, is
    // left out.
    return pool.query_scalar<std::optional<std::string>>(
        "SELECT MIN(next_attempt_at) FROM pending_sync WHERE next_attempt_at IS NOT NULL AND "
        "datetime(next_attempt_at) > datetime('now')");
}

std::expected<std::vector<DrainRow>, db::DbError> drain_rows(db::DbPool& pool) {
    // The LEFT JOIN keeps a pending row that has no unresolved push error, with the three se
    // columns NULL. Were two unresolved errors to match one entity, its pending row would come
    // back twice.
    return pool.query_all<DrainRow>(
        "SELECT ps.entity_type, ps.entity_id, ps.batch_refusals, ps.last_error, se.attempts AS refusals, "
        "se.error AS refusal, se.payload AS refused_payload FROM pending_sync ps LEFT JOIN sync_errors se ON "
        "se.direction = 'push' AND se.entity_type = ps.entity_type AND se.entity_id = ps.entity_id AND "
        "se.resolved_at IS NULL");
}

std::optional<std::string> business_name(db::DbPool& pool, const std::string& business_id) {
    auto name = pool.query_one<std::string>("SELECT name FROM businesses WHERE id = ?", business_id);
    // A failed read and an absent row both give none, so a caller cannot tell them apart.
    return name ? *name : std::nullopt;
}

std::optional<std::string> outlet_name(db::DbPool& pool, const std::string& outlet_id) {
    auto name = pool.query_one<std::string>("SELECT name FROM outlets WHERE id = ?", outlet_id);
    return name ? *name : std::nullopt;
}

}  // namespace plivon::desktop_commands::store
