/*
 * Connects the HTTP routes of this area to its service functions. A handler reads the JSON body if
 * its route has one, passes it on with the path parameter and the caller's claims, and names the
 * status for success. The table in register_routes holds the routes for signed-in callers. The two
 * for the local counter are bound as public and get no claims, so the one that writes makes its
 * own access check before it reads the body.
 */
#include "areas/outlets/routes.hpp"
#include <string>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/layers.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/outlets/cloud_counters.hpp"
#include "areas/outlets/records.hpp"
#include "areas/outlets/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::outlets {
namespace {

using access::Claims;
using common::reply;
using http::Request;
using http::Response;
using runtime::AppState;

Response list_outlets_route(AppState& state, Request&, const Claims& caller) {
    return reply(list_outlets(state, caller), 200);
}
Response get_outlet_route(AppState& state, Request& request, const Claims& caller) {
    return reply(get_outlet(state, caller, access::id_param(request)), 200);
}
Response create_outlet_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateOutletRequest>(request);
    // The error of a failed read is already a complete response and goes back as it is, so
    // create_outlet sees only bodies that were read in full.
    if (!body) return std::move(body.error());
    return reply(create_outlet(state, caller, *body), 201);
}
// The outlet's row stays: the service marks it inactive, and the 204 carries no outlet back.
Response delete_outlet_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_outlet(state, caller, access::id_param(request)), 204);
}

Response get_business_route(AppState& state, Request&, const Claims& caller) {
    return reply(get_business(state, caller), 200);
}
// There is no id in the path, because the business changed is the one in the caller's claims.
Response update_business_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdateBusinessRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_business(state, caller, *body), 200);
}

Response list_settings_route(AppState& state, Request&, const Claims& caller) {
    return reply(list_settings(state, caller), 200);
}
Response put_settings_route(AppState& state, Request& request, const Claims& caller) {
    // Read as free JSON because the keys are not fixed. An array or a plain text gets through here
    // and is refused by put_settings.
    auto body = http::read_json_body<nlohmann::json>(request);
    if (!body) return std::move(body.error());
    return reply(put_settings(state, caller, *body), 200);
}
// The claims are unused, so each signed-in caller gets the same facts. server_settings returns a
// plain struct, not a Result, which is why this handler does not go through reply.
Response server_settings_route(AppState& state, Request&, const Claims&) {
    return Response::json(200, json::to_json(server_settings(state)));
}
Response get_setting_route(AppState& state, Request& request, const Claims& caller) {
    // The name "key" has to match the ":key" in the route table.
    return reply(get_setting(state, caller, access::id_param(request, "key")), 200);
}
Response put_setting_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdateSettingRequest>(request);
    if (!body) return std::move(body.error());
    // The value is wrapped here, unlike in the bulk route: PUT /settings/time_format takes
    // {"value": "12h"}, while PUT /settings takes {"time_format": "12h"}.
    return reply(put_setting(state, caller, access::id_param(request, "key"), body->value), 200);
}
Response delete_setting_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_setting(state, caller, access::id_param(request, "key")), 204);
}

Response get_local_counter_route(AppState& state, Request&) { return reply(get_local_counter(state), 200); }

// Public so the till's own front end can bind before anyone signs in, but
// another machine on the network cannot rebind this till: without a
// loopback peer the caller needs an owner, admin or manager token.
Response set_local_counter_route(AppState& state, Request& request) {
    if (!is_loopback_address(request.remote_address)) {
        // This check has to stay ahead of the role test, which dereferences request.caller without
        // looking whether it is set.
        if (!access::check_bearer_token(state, request).passes()) return http::ApiErrorReply(401, "Unauthorized");
        const std::string& role = request.caller->role;
        if (!access::is_owner_or_admin(role) && role != "manager") {
            return http::ApiErrorReply(403, "Insufficient permissions");
        }
    }
    // Read after the access check, so a refused caller gets 401 or 403 even when the body is
    // malformed.
    auto body = http::read_json_body<LocalCounter>(request);
    if (!body) return std::move(body.error());
    return reply(set_local_counter(state, *body), 200);
}

Response list_cloud_counters_route(AppState& state, Request& request, const Claims& caller) {
    return reply(list_cloud_counters(state, caller, access::id_param(request)), 200);
}
// The :id in this path is a counter's, whereas in the list route above it is an outlet's.
Response activate_cloud_counter_route(AppState& state, Request& request, const Claims& caller) {
    return reply(activate_cloud_counter(state, caller, access::id_param(request)), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // "/settings/server" also fits the pattern "/settings/:key"; keep it ahead, since a table
    // tried in order would otherwise take "server" for a setting key.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/settings", list_settings_route},
        {"PUT", "/settings", put_settings_route},
        {"GET", "/settings/server", server_settings_route},
        {"GET", "/settings/:key", get_setting_route},
        {"PUT", "/settings/:key", put_setting_route},
        {"DELETE", "/settings/:key", delete_setting_route},
        {"GET", "/business", get_business_route},
        {"PUT", "/business", update_business_route},
        {"GET", "/outlets", list_outlets_route},
        {"POST", "/outlets", create_outlet_route},
        {"GET", "/outlets/:id", get_outlet_route},
        {"DELETE", "/outlets/:id", delete_outlet_route},
        {"GET", "/local/cloud/outlets/:id/counters", list_cloud_counters_route},
        {"POST", "/local/cloud/counters/:id/activate", activate_cloud_counter_route},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
    // Bound outside the table because these two handlers have no Claims parameter, so they also
    // work before anyone has signed in.
    access::bind_public(binder, "GET", "/local/counter", state, get_local_counter_route);
    access::bind_public(binder, "POST", "/local/counter", state, set_local_counter_route);
}

}  // namespace plivon::outlets
