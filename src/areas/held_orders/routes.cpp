/*
 * Turns HTTP requests for held orders into service calls and the results into responses. Each
 * handler gets the signed-in caller's claims, reads the body or path id it needs, and leaves all
 * rules about holds to the service. Service errors become responses through the common helpers, so
 * no handler picks an error status itself. The handlers share no state beyond the AppState passed
 * to them, and the table at the end ties them to their paths.
 */
#include "areas/held_orders/routes.hpp"

#include <optional>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/held_orders/records.hpp"
#include "areas/held_orders/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::held_orders {
namespace {

using http::Request;
using http::Response;

// A body these routes may go without: missing, not JSON, or not of the
// record's shape all read as none.
template <typename T>
std::optional<T> optional_body(const Request& request) {
    // An oversized body also reads as none, so the route runs as if nothing had been sent.
    if (request.body_too_large || !http::has_json_content_type(request)) return std::nullopt;
    auto parsed = json::read<T>(request.body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Response list(runtime::AppState& state, Request& /*request*/, const access::Claims& caller) {
    return common::reply(list_held_orders(state, caller));
}

// Unlike resume and clear, this needs a readable body: without a cart there is nothing to hold, so
// a failed read is answered at once with the response the reader made.
Response hold(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<HoldRequest>(request);
    if (!body) return std::move(body.error());
    auto held = hold_cart(state, caller, *body);
    if (!held) return common::to_response(held.error());
    return Response::json(held->created ? 201 : 200, json::to_json(held->view));
}

Response resume(runtime::AppState& state, Request& request, const access::Claims& caller) {
    // No body means a default ResumeRequest, so the service doesn't have to tell a missing body
    // from an empty one.
    const ResumeRequest body = optional_body<ResumeRequest>(request).value_or(ResumeRequest{});
    return common::reply(resume_held_order(state, caller, access::id_param(request), body));
}

Response discard(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto done = discard_held_order(state, caller, access::id_param(request));
    if (!done) return common::to_response(done.error());
    return Response::empty(204);
}

Response release(runtime::AppState& state, Request& request, const access::Claims& caller) {
    return common::reply(release_held_order(state, caller, access::id_param(request)));
}

Response clear(runtime::AppState& state, Request& request, const access::Claims& caller) {
    // The optional is passed on as it is, so here the service can tell a missing body from one
    // with default values.
    return common::reply(clear_held_orders(state, caller, optional_body<ClearRequest>(request)));
}

// Handlers that call id_param must sit on a path with an :id part, as resume, discard and release
// do.
constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/held-orders", list},           {"POST", "/held-orders", hold},
    {"POST", "/held-orders/clear", clear},   {"POST", "/held-orders/:id/resume", resume},
    {"DELETE", "/held-orders/:id", discard}, {"POST", "/held-orders/:id/release", release},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::held_orders
