#pragma once
// The venue-table routes: the floor list, reads by id and number, create,
// change (PUT and PATCH) and delete.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::tables {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::tables
