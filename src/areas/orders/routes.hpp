#pragma once
// The orders routes: list, unbilled counts, read, create and add lines.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::orders {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::orders
