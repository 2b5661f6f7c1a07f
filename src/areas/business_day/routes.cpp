/*
 * Connects the HTTP paths of the business day to the service functions and turns their results
 * into responses. A handler first takes what it needs from the query, the body or the path; when
 * the query or body cannot be read, the error is already a complete response and is returned
 * unchanged. The caller's claims are passed on to the service, which does the checks on outlet and
 * business. common::reply then builds the response from the result and the status meant for
 * success. The handlers keep no state of their own, and one table ties them to method and path.
 */
#include "areas/business_day/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/business_day/records.hpp"
#include "areas/business_day/service.hpp"
#include "areas/common/reply.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "time/clock_check.hpp"

namespace plivon::business_day {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response list(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<OutletStatusDateParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_sessions(state, caller, *params), 200);
}

Response active(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<OutletStatusDateParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(get_active_session(state, caller, *params), 200);
}

Response one(AppState& state, Request& request, const Claims& caller) {
    return common::reply(get_session(state, caller, access::id_param(request)), 200);
}

// The status depends on the outcome, so this handler builds its response itself: 201 when a
// session was created, 200 when the day already had an open one. Asking twice on the same day
// therefore gives 201 and then 200 with the same session.
Response open(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<OpenSessionRequest>(request);
    if (!body) return std::move(body.error());
    auto opened = open_session(state, caller, *body);
    if (!opened) return common::to_response(opened.error());
    return Response::json(opened->created ? 201 : 200, json::to_json(opened->session));
}

Response close(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CloseSessionRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(close_session(state, caller, access::id_param(request), *body), 200);
}

Response business_date(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<OutletParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(get_business_date_info(state, caller, *params), 200);
}

Response clock_check(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<OutletParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(get_clock_status(state, caller, *params), 200);
}

Response clock_confirm(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<time::ClockOverrideRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(confirm_device_date(state, caller, *body), 200);
}

Response trading_hours(AppState& state, Request& request, const Claims& caller) {
    return common::reply(get_trading_hours(state, caller, access::id_param(request)), 200);
}

// Answers 202 because the service has only marked the outlet; the new hours are not there yet when
// the till gets this reply.
Response refresh(AppState& state, Request& request, const Claims& caller) {
    return common::reply(refresh_trading_hours(state, caller, access::id_param(request)), 202);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // Static, so the table outlives this call. "/sessions/active" stands before "/sessions/:id";
    // under first-match routing the reverse order would take "active" for a session id.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/sessions", list},
        {"GET", "/sessions/active", active},
        {"GET", "/sessions/:id", one},
        {"POST", "/sessions/open", open},
        {"PUT", "/sessions/:id/close", close},
        {"GET", "/business-date", business_date},
        {"GET", "/clock-check", clock_check},
        {"POST", "/clock-check/confirm", clock_confirm},
        {"GET", "/outlets/:id/trading-hours", trading_hours},
        {"POST", "/outlets/:id/refresh-from-cloud", refresh},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::business_day
