/*
 * Read-only queries on the local database for the desktop commands, each one statement or one key
 * lookup on the pool that is passed in. Values from callers are bound to placeholders and not
 * joined into the SQL. Failures come back as DbError, so an empty list means that no row matched.
 * None of the lists has an ORDER BY, so callers must not rely on the order of rows.
 */
#include "commands/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::commands::store {

// Counts owner memberships over the whole table, not per organization or per person.
std::expected<std::int64_t, db::DbError> count_owners(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM organization_members WHERE role = 'owner'");
}

// Two layers of absence: an error when the read failed, an empty optional when no mode is stored.
std::expected<std::optional<std::string>, db::DbError> stored_app_mode(db::DbPool& pool) {
    return runtime::cloud_state_read(pool, runtime::keys::kAppMode);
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
    // Ends in a complete WHERE condition, so it runs as it stands or with a further AND appended.
    constexpr std::string_view kSelect =
        "SELECT id, business_id, name, staff_code, role_id, is_active, outlet_id, created_at, updated_at "
        "FROM staff_members WHERE business_id = ?";
    // For outlet "A" this gives the staff of A and those with no outlet, but not those of "B". The
    // parentheses matter: AND binds tighter than OR, so without them the staff without an outlet
    // would come from every business.
    if (outlet_id) {
        return pool.query_all<StaffListEntry>(std::string(kSelect) + " AND (outlet_id = ? OR outlet_id IS NULL)",
                                              business_id, *outlet_id);
    }
    return pool.query_all<StaffListEntry>(kSelect, business_id);
}

}  // namespace plivon::commands::store
