#include "areas/sync_status/routes.hpp"

#include <string>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/sync_status/service.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync_status {
namespace {

http::Response sync_status_route(runtime::AppState& state, http::Request&, const access::Claims&) {
    std::string body;
    json::write_value(body, sync_status(state));
    return http::Response::json(200, std::move(body));
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/sync/status", state, sync_status_route);
}

}  // namespace plivon::sync_status
