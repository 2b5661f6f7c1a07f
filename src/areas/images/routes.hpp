#pragma once
// The picture routes: upload and removal under /api/v1/images, and the
// public files route /images/*path.

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::images {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::images
