#include "areas/health/routes.hpp"
#include "access/route_table.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::health {

http::Response health_status(http::Request&) {
    // Keys in ascending order, like every object the server builds itself.
    return http::Response::json(200, R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})");
}

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr&) {
    // Both the API route and the root route.
    binder.bind("GET", "/health", health_status);
}

}  // namespace plivon::health
