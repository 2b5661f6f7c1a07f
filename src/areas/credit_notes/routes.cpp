/*
 * Connects three signed-in HTTP routes to the credit-note service. Each handler receives the
 * caller's claims, takes its input from the body, the query or the path, and hands the service's
 * result, value or error, to common::reply to build the response.
 */
#include "areas/credit_notes/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/credit_notes/records.hpp"
#include "areas/credit_notes/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::credit_notes {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response create(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateCreditNoteRequest>(request);
    // The error side already is a Response, so a body that cannot be read is answered here and the
    // service is not called.
    if (!body) return std::move(body.error());
    // A newly issued note answers 200, the same status as the reads.
    return common::reply(create_credit_note(state, caller, *body), 200);
}

Response list(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<DateLimitParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_credit_notes(state, caller, *params), 200);
}

Response one(AppState& state, Request& request, const Claims& caller) {
    return common::reply(get_credit_note(state, caller, access::id_param(request)), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/credit-notes", list},
        {"POST", "/credit-notes", create},
        {"GET", "/credit-notes/:id", one},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::credit_notes
