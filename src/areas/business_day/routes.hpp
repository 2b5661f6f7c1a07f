#pragma once
// The business-day routes: sessions (list, active, one, open, close), the
// business date, the clock check and its confirmation, and an outlet's
// trading hours with the request to fetch them again from the cloud.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::business_day {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::business_day
