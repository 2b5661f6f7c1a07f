#pragma once
// The printer and printer group routes, with the test print and probes.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::printers {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::printers
