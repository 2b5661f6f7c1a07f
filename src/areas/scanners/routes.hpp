#pragma once
// The barcode scanner routes: list, read, create, change and delete.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::scanners {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::scanners
