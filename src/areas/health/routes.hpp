#pragma once
// GET /health and GET /api/v1/health: the server answers, and what it can do.

#include "access/route_table.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::health {

http::Response health_status(http::Request& request);

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::health
