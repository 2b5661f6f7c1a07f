#pragma once
// The admin panel's files under /admin: from the folder start-up found, else
// from the tree built into the program.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::admin_panel {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::admin_panel
