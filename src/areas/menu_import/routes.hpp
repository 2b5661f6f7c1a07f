#pragma once
// The bulk import route POST /api/v1/import.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::menu_import {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::menu_import
