/*
 * Declares the one call that binds the inventory endpoints to a router.
 */
#pragma once

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::inventory {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::inventory
