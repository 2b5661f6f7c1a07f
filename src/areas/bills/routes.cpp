/*
 * Turns each HTTP call on bills and payments into one call of the bills service and its result
 * into a reply. A handler decodes the query or JSON body first and returns the reader's ready-made
 * error response if that fails, so the service sees well-formed requests. Ids come from the path,
 * the business and actor from the caller's claims. Handlers keep no state of their own; what they
 * share is the AppState passed in. The route table at the end ties method and path to handler, and
 * register_routes binds it for signed-in callers.
 */
#include "areas/bills/routes.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/bills/records.hpp"
#include "areas/bills/service.hpp"
#include "areas/bills/store.hpp"
#include "areas/common/reply.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::bills {
namespace {

// `paid_on` names one of two days; any other text is a body of the wrong
// shape, refused like the body reader refuses one.
std::optional<http::Response> refuse_paid_on(const std::optional<std::string>& paid_on) {
    // Runs the same parser the store uses and drops its yes or no; the handlers need just the
    // refusal. An absent value passes, since it means the bill's own day.
    auto now = store::paid_on_now(paid_on);
    if (now) return std::nullopt;
    return http::Response::text(422, "Failed to deserialize the JSON body into the target type: paid_on: " +
                                         now.error().text);
}

http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<StartEndListParams>(request);
    if (!params) return std::move(params.error());
    return common::bare_reply(list_bills(state, caller, *params));
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateBillRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_bill(state, caller, *body), 201);
}

// Failures go out in the bare form, as in list; the other handlers use the fuller reply.
http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto bill = get_bill(state, caller, access::id_param(request));
    if (!bill) return common::to_bare_response(bill.error());
    return http::Response::json(200, bill_with_orders_json(*bill));
}

http::Response settle(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<MarkPaidRequest>(request);
    if (!body) return std::move(body.error());
    // Checked before the service is called, so a bad value is answered with 422 and the bill stays
    // as it was.
    if (auto refusal = refuse_paid_on(body->paid_on)) return std::move(*refusal);
    auto settled = settle_bill(state, caller, access::id_param(request), *body);
    if (!settled) return common::to_response(settled.error());
    return http::Response::json(200, bill_with_orders_json(*settled));
}

http::Response unpay(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(mark_bill_unpaid(state, caller, access::id_param(request)), 200);
}

// The trailing underscore is needed because void is a keyword.
http::Response void_(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<VoidBillRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(void_bill(state, caller, access::id_param(request), *body), 200);
}

http::Response defer(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<DeferBillRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(carry_bill_forward(state, caller, access::id_param(request), *body), 200);
}

http::Response recalculate(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(recalculate_bill_totals(state, caller, access::id_param(request)), 200);
}

// The path carries no id, so the service is given the body alone to find the bill.
http::Response pay(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreatePaymentRequest>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = refuse_paid_on(body->paid_on)) return std::move(*refusal);
    return common::reply(add_bill_payment(state, caller, *body), 201);
}

// Handlers must match the signature that SignedInRoute expects, claims included; a new route needs
// a handler above and a row here.
constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/bills", list},
    {"POST", "/bills", create},
    {"GET", "/bills/:id", get},
    {"PUT", "/bills/:id/pay", settle},
    {"PUT", "/bills/:id/unpay", unpay},
    {"POST", "/bills/:id/void", void_},
    {"POST", "/bills/:id/defer", defer},
    {"POST", "/bills/:id/recalculate", recalculate},
    {"POST", "/payments", pay},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::bills
