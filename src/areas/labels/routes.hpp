#pragma once
// The label routes: test label, calibration and label print.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::labels {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::labels
