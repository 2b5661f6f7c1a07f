/*
 * Builds the local API's router in two stages. Each area first binds its handlers to a
 * RouteBinder, then the binder registers them on a fresh Router and the access layers go on top.
 * The shared state is handed to each area's register function, so the handlers work on one
 * AppState.
 */
#include "server/build_router.hpp"

#include "logging.hpp"
#include "server/admin_files.hpp"
#include "server/handlers/audit.hpp"
#include "server/handlers/auth.hpp"
#include "server/handlers/permission_catalog.hpp"
#include "server/handlers/roles.hpp"
#include "server/handlers/staff.hpp"
#include "server/middleware.hpp"

namespace plivon::server {
namespace {

constexpr std::string_view kTarget = "plivon_server_lib::server::router";

void register_health_routes(RouteBinder& binder, const AppStatePtr&) {
    // Both the API route and the root route.
    binder.bind("GET", "/health", health_status);
}

}  // namespace

Response health_status(Request&) {
    // Keys in ascending order, like every object the server builds itself.
    return Response::json(200, R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})");
}

void bind_all_routes(RouteBinder& binder, const AppStatePtr& state) {
    register_health_routes(binder, state);
    register_permission_routes(binder, state);
    register_staff_routes(binder, state);
    register_roles_routes(binder, state);
    register_audit_routes(binder, state);
    register_auth_routes(binder, state);
    register_admin_routes(binder, state);
}

std::shared_ptr<Router> build_router(const AppStatePtr& state) {
    RouteBinder binder;
    bind_all_routes(binder, state);
    // Binding errors are only logged: building goes on, and the caller still gets a router.
    for (const auto& error : binder.errors()) log::error(kTarget, "{}", error);
    auto router = std::make_shared<Router>();
    // The routes are registered before the access layers are installed; keep this order.
    binder.register_on(*router);
    install_access_layers(*router, state);
    return router;
}

}  // namespace plivon::server
