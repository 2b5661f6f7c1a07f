#pragma once
// The sign-in routes: password and PIN sign-in, local set-up, session, outlet selection, refresh,
// password change, sign-out and the staff login events.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::auth {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::auth
