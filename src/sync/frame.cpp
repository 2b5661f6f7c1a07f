#include "sync/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::sync {

std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
}

void cloud_request_headers(const runtime::AppState& state, std::vector<cloud::Header>& headers) {
    if (state.app_version) cloud::insert_sync_header(headers, "X-App-Version", *state.app_version);
    cloud::insert_sync_header(headers, "X-Platform", "windows");
    if (!state.pool) return;
    if (auto outlet = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId)) {
        cloud::insert_sync_header(headers, "X-Outlet-ID", *outlet);
    }
    auto version = state.pool->query_scalar<std::optional<std::int64_t>>(
        "SELECT MAX(version) FROM applied_migrations WHERE success");
    if (version && *version) cloud::insert_sync_header(headers, "X-Schema-Version", std::to_string(**version));
}

void add_pending_count_header(const runtime::AppState& state, std::vector<cloud::Header>& headers,
                              std::int64_t deduction) {
    if (!state.pool) return;
    auto count = count_pending_sync(*state.pool);
    if (!count) return;
    cloud::insert_sync_header(headers, "X-Pending-Sync-Count",
                              std::to_string(std::max<std::int64_t>(0, *count - deduction)));
}

}  // namespace plivon::sync
