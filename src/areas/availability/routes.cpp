/*
 * Binds the availability URLs to handlers for signed-in callers, which turn a request into a
 * service call and its result or error into a response. The list has two handlers: the quick one
 * answers from kept bytes, and when there are none the full one reads or builds the list. Both
 * pass on the same gzip choice and end in the same reply helper, so their replies take the same
 * form.
 */
#include "areas/availability/routes.hpp"
#include <optional>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/availability/list_cache.hpp"
#include "areas/availability/records.hpp"
#include "areas/availability/service.hpp"
#include "areas/common/reply.hpp"
#include "http/body_reader.hpp"
#include "http/conditional.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::availability {
namespace {

using http::Request;
using http::Response;

Response list(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto reply = cached_availability_list(state, caller, http::accepts_gzip(request));
    if (!reply) return common::to_response(reply.error());
    return http::coded_reply(request, *reply, http::kContentTypeJson);
}

// A till polling an unchanged list: the kept one (or 304), from memory alone
// on the I/O thread.
std::optional<Response> list_quick(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto reply = kept_availability_list(state, caller, http::accepts_gzip(request));
    // No response is not an error here: it leaves the request to `list`, which may read the
    // database.
    if (!reply) return std::nullopt;
    return http::coded_reply(request, *reply, http::kContentTypeJson);
}

Response set(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<SetAvailabilityRequest>(request);
    // The error is already a complete response, so it goes out unchanged and the service is not
    // called.
    if (!body) return std::move(body.error());
    return common::reply(set_item_availability(state, caller, access::id_param(request), *body));
}

Response holders(runtime::AppState& state, Request& request, const access::Claims& caller) {
    return common::reply(list_stock_holders(state, caller, access::id_param(request)));
}

constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/items/availability", list},
    {"PUT", "/items/:id/availability", set},
    {"PUT", "/items/stock/:id", set},
    {"GET", "/items/:id/holders", holders},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
    // Method and path repeat the table's first row; change the two together, or the quick answer
    // no longer stands in front of `list`.
    access::bind_signed_in_quick(binder, "GET", "/items/availability", state, list_quick);
}

}  // namespace plivon::availability
