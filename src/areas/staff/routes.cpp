/*
 * Turns HTTP requests on the staff paths into calls of the staff service and the results into
 * responses. A handler takes the member id from the path or a JSON body from the request, passes
 * the signed-in caller's claims along and names the status sent on success. No handler checks the
 * caller's rights over a member: those refusals come from the service, so a new route has to go
 * through it as well.
 */
#include "areas/staff/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/staff/records.hpp"
#include "areas/staff/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::staff {
namespace {

http::Response list(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return common::reply(list_staff(state, caller), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_staff(state, caller, access::id_param(request)), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateStaffRequest>(request);
    // A body that cannot be read ends the request with the reader's own response, before the
    // service is called or a transaction opened.
    if (!body) return std::move(body.error());
    return common::reply(create_staff(state, caller, *body), 201);
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateStaffRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_staff(state, caller, access::id_param(request), *body), 200);
}

// Success carries no value to send, so common::reply is not used here: an error is converted
// directly, and a deletion answers 204 with an empty body.
http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto deleted = delete_staff(state, caller, access::id_param(request));
    if (!deleted) return common::to_response(deleted.error());
    return http::Response::empty(204);
}

http::Response reset_pin(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(reset_staff_pin(state, caller, access::id_param(request)), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/staff", state, list);
    access::bind_signed_in(binder, "GET", "/staff/:id", state, get);
    access::bind_signed_in(binder, "POST", "/staff", state, create);
    access::bind_signed_in(binder, "PUT", "/staff/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/staff/:id", state, remove);
    access::bind_signed_in(binder, "POST", "/staff/:id/reset-password", state, reset_pin);
}

}  // namespace plivon::staff
