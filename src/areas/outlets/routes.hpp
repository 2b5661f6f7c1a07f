#pragma once
// Outlet, business and settings administration, and this device's counter.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::outlets {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::outlets
