#pragma once

#include <memory>

#include "server/app_state.hpp"
#include "server/route_table.hpp"
#include "server/router.hpp"

namespace plivon::server {

// The router of the local API: every table route that has a handler, with
// its group and the access layers.
std::shared_ptr<Router> build_router(const AppStatePtr& state);

// Binds the handlers of every area (one call per area).
void bind_all_routes(RouteBinder& binder, const AppStatePtr& state);

// GET /health and GET /api/v1/health.
Response health_status(Request& request);

}  // namespace plivon::server
