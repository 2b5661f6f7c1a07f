#pragma once
// The menu catalogue's routes: categories, items, variants, add-ons,
// modifiers, per-outlet overrides and barcode numbering.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::catalogue
