#pragma once
// The cash shift routes: open, show, count, end and roll over drawers, the
// shift history and the open-drawer notice.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::cash_shifts {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::cash_shifts
