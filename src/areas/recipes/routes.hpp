#pragma once
// The recipe routes: list, add or update, and delete the lines of an item.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::recipes {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::recipes
