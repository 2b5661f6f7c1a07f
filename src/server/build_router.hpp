#pragma once

#include <memory>

#include "server/app_state.hpp"
#include "server/router.hpp"

namespace plivon::server {

// The router of the local API with every route, group and check.
std::shared_ptr<Router> build_router(const AppStatePtr& state);

// GET /health and GET /api/v1/health.
Response health_status(Request& request);

}  // namespace plivon::server
