#include "server/build_router.hpp"

namespace plivon::server {

Response health_status(Request&) {
    // Keys in ascending order, like every object the server builds itself.
    return Response::json(200, R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})");
}

std::shared_ptr<Router> build_router(const AppStatePtr& state) {
    (void)state;
    auto router = std::make_shared<Router>();
    router->add(RouteGroup::public_api, "GET", "/health", health_status);
    router->add(RouteGroup::outer, "GET", "/health", health_status);
    return router;
}

}  // namespace plivon::server
