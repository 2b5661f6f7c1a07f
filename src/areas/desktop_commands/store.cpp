#include "areas/desktop_commands/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/keys.hpp"

namespace plivon::desktop_commands::store {

std::expected<std::int64_t, db::DbError> count_owners(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM organization_members WHERE role = 'owner'");
}

std::expected<std::optional<std::string>, db::DbError> stored_app_mode(db::DbPool& pool) {
    return pool.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", runtime::keys::kAppMode);
}

std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
}

}  // namespace plivon::desktop_commands::store
