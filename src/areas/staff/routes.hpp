#pragma once
// The staff routes: list, read, create, update, delete and PIN reset.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::staff {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::staff
