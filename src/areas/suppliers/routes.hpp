#pragma once
// The supplier routes (create, change, list, pick list, read with balance,
// delete) and the supplier price routes under /inventory (the items a
// supplier delivers, a delivery's total).

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::suppliers {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::suppliers
