#pragma once
// The held-order routes: hold, list, resume, discard, release and clear.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::held_orders
