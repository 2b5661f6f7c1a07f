#pragma once
// The petty cash routes (record a voucher, the list and its sums) and the
// expense category routes (list, create, rename or reorder, delete).

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::petty_cash {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::petty_cash
