#pragma once
// The bill and payment routes: list, create, read, settle, unpay, void,
// carry forward, recalculate, and one payment at a time.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::bills
