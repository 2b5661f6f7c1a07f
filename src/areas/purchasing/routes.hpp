#pragma once
// The purchase-order routes: the list and the detail, create and update,
// submit, cancel and return, payments and receiving.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::purchasing {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::purchasing
