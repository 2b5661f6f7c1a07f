/*
 * Declares the call that binds the coupon endpoints to a router.
 */
#pragma once

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::coupons {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::coupons
