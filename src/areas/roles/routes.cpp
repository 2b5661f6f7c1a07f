/*
 * Connects the five role endpoints to the role functions of the service. Handlers that take a body
 * parse it first and return the reader's ready-made response if that fails, so the service sees
 * only parsed requests. Service results, errors included, become HTTP replies through the common
 * reply helpers, and rights are decided in the service.
 */
#include "areas/roles/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/roles/records.hpp"
#include "areas/roles/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::roles {
namespace {

http::Response list(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return common::reply(list_roles(state, caller), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_role(state, caller, access::id_param(request)), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateRoleRequest>(request);
    // The reader's error is already a complete response, so it goes out as it stands and no role
    // is touched.
    if (!body) return std::move(body.error());
    return common::reply(create_role(state, caller, *body), 201);
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateRoleRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_role(state, caller, access::id_param(request), *body), 200);
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto deleted = delete_role(state, caller, access::id_param(request));
    // Success has no record to send, so only the error goes through the shared conversion; success
    // is a bare 204.
    if (!deleted) return common::to_response(deleted.error());
    return http::Response::empty(204);
}

}  // namespace

// Each handler receives the verified caller's claims from the signed-in binding.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/roles", state, list);
    access::bind_signed_in(binder, "POST", "/roles", state, create);
    access::bind_signed_in(binder, "GET", "/roles/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/roles/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/roles/:id", state, remove);
}

}  // namespace plivon::roles
