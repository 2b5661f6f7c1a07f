#pragma once
// The credit-note routes: issue, list and detail.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::credit_notes {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::credit_notes
