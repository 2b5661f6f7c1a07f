/*
 * Connects two signed-in POST routes to the resend calls of the service. Each handler reads the
 * JSON body into a date range, answers with the reader's own error reply if that fails, and
 * otherwise turns the service's result or error into the reply. The dates themselves are checked
 * in the service, so both routes refuse the same ranges.
 */
#include "areas/sync_admin/routes.hpp"

#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/sync_admin/records.hpp"
#include "areas/sync_admin/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync_admin {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response preview(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ResendRange>(request);
    if (!body) return std::move(body.error());
    return common::reply(resend_preview(state, caller, *body), 200);
}

Response resend(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ResendRange>(request);
    if (!body) return std::move(body.error());
    return common::reply(resend_range(state, caller, *body), 200);
}

// The preview has its own path, so a client can show the figures before it posts the same body to
// the resend.
constexpr access::SignedInRoute kRoutes[] = {
    {"POST", "/sync/resend/preview", preview},
    {"POST", "/sync/resend", resend},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::sync_admin
