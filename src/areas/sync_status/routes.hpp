#pragma once
// GET /sync/status: the state of the link with the cloud for a till's sync
// screen (any signed-in caller).

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync_status {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::sync_status
