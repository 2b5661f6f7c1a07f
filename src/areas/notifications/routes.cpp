/*
 * Binds the notification endpoints to the service. Each handler takes what it needs from the
 * request, calls one service function with the caller's claims and turns the result or error into
 * a response through reply. No permission is named at the binding: the service narrows the rows to
 * what the caller may see, so a new handler must pass the claims on as well.
 */
#include "areas/notifications/routes.hpp"
#include <expected>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/notifications/records.hpp"
#include "areas/notifications/service.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::notifications {
namespace {

using common::reply;
using http::Request;
using http::Response;

Response list(runtime::AppState& state, Request& request, const access::Claims& caller) {
    // A query that does not parse carries a finished response as its error, which goes back as it
    // is before the service is called.
    auto query = access::query_params<StatusLimitParams>(request);
    if (!query) return std::move(query.error());
    return reply(list_notifications(state, caller, *query));
}

Response count_unread(runtime::AppState& state, Request&, const access::Claims& caller) {
    return reply(unread_count(state, caller));
}

// The id is taken from the path unchecked against the caller; an id the caller may not see ends as
// "not found" in the service.
Response read_one(runtime::AppState& state, Request& request, const access::Claims& caller) {
    return reply(mark_read(state, caller, access::id_param(request)));
}

Response dismiss_one(runtime::AppState& state, Request& request, const access::Claims& caller) {
    return reply(dismiss(state, caller, access::id_param(request)));
}

Response read_all(runtime::AppState& state, Request&, const access::Claims& caller) {
    return reply(mark_all_read(state, caller));
}

Response clear_all(runtime::AppState& state, Request&, const access::Claims& caller) {
    return reply(dismiss_all(state, caller));
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/notifications", state, list);
    access::bind_signed_in(binder, "GET", "/notifications/unread-count", state, count_unread);
    access::bind_signed_in(binder, "POST", "/notifications/read-all", state, read_all);
    access::bind_signed_in(binder, "POST", "/notifications/dismiss-all", state, clear_all);
    access::bind_signed_in(binder, "POST", "/notifications/:id/read", state, read_one);
    access::bind_signed_in(binder, "POST", "/notifications/:id/dismiss", state, dismiss_one);
}

}  // namespace plivon::notifications
