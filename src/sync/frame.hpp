#pragma once
// The identification headers of the sync requests to the cloud, and the
// outbox count they report.

#include <cstdint>
#include <expected>
#include <vector>

#include "cloud/http_client.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync {

// The rows of the outbox.
std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool);

// X-App-Version (when the state knows it), X-Platform, X-Outlet-ID (when an
// outlet is selected) and X-Schema-Version (the newest applied migration),
// each left out when its value cannot be had.
void cloud_request_headers(const runtime::AppState& state, std::vector<cloud::Header>& headers);

// X-Pending-Sync-Count: the outbox count less `deduction`, never below 0;
// left out when the count fails.
void add_pending_count_header(const runtime::AppState& state, std::vector<cloud::Header>& headers,
                              std::int64_t deduction);

}  // namespace plivon::sync
