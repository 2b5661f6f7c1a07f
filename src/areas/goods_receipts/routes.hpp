#pragma once
// The route that saves a supplier's delivery (under /inventory).

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::goods_receipts {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::goods_receipts
