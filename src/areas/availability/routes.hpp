#pragma once
// The availability routes: the menu's availability, the manual "finished"
// flag and the holders of an item's stock.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::availability {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::availability
