#pragma once

#include <memory>

#include "access/route_table.hpp"
#include "http/router.hpp"
#include "runtime/app_state.hpp"

namespace plivon::app {

// The router of the local API: every table route that has a handler, with
// its group and the access layers.
std::shared_ptr<http::Router> build_router(const runtime::AppStatePtr& state);

// Binds the handlers of every area (one call per area).
void bind_all_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::app
