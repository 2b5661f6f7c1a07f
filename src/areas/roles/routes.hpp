#pragma once
// The roles routes: list, create, read, update and delete.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::roles {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::roles
