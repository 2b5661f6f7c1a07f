#pragma once
// The outbox routes of the local API: the preview and the resend of a range
// of business dates.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync_admin {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::sync_admin
