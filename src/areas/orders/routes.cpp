/*
 * Connects the order URLs to the order service. A handler decodes the query or body, returns the
 * decoder's own response if that fails, and otherwise passes the caller's claims and the path ids
 * to one service function whose result becomes the reply. The handlers keep no state of their own,
 * and business rules are left to the service. Cancelling kitchen lines is the exception in shape,
 * since it also starts a print job once the service has committed.
 */
#include "areas/orders/routes.hpp"
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/service.hpp"
#include "areas/printing/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::orders {
namespace {

// The reads answer their failures with a bare status.
using common::bare_reply;

// The query is decoded before any database work, and the error of a failed decode is already a
// complete response.
http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<OrderListParams>(request);
    if (!params) return std::move(params.error());
    return bare_reply(list_orders(state, caller, *params));
}

http::Response counts(runtime::AppState& state, http::Request&, const access::Claims& caller) {
    return bare_reply(unbilled_counts(state, caller));
}

// Reads from the pool directly and passes the caller's business id, so an order of another
// business is answered like one that does not exist.
http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return bare_reply(load_order_with_items(*state.pool, access::id_param(request), caller.business_id));
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateOrderRequest>(request);
    if (!body) return std::move(body.error());
    // Creation answers 201, while the other changes to an order answer 200.
    return common::reply(create_order(state, caller, *body), 201);
}

http::Response add_items(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<AddOrderItemsRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(add_order_items(state, caller, access::id_param(request), *body), 200);
}

http::Response update_item(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateOrderItemRequest>(request);
    if (!body) return std::move(body.error());
    // The path carries two ids: the order under the default name and its line under item_id. The
    // service looks the line up by both, so a line of another order is not found.
    return common::reply(update_order_item_quantity(state, caller, access::id_param(request),
                                                    access::id_param(request, "item_id"), body->quantity),
                         200);
}

// The body (a reason) is optional and never read: an absent or unreadable
// one is served like any other.
http::Response cancel_item(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(
        cancel_order_item(state, caller, access::id_param(request), access::id_param(request, "item_id")), 200);
}

// Takes the state pointer and not a reference, because the print job started below is handed the
// pointer and runs in the background.
http::Response cancel_ticket(const runtime::AppStatePtr& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<SendCancelKotRequest>(request);
    if (!body) return std::move(body.error());
    const std::string order_id = access::id_param(request);
    auto outcome = send_cancel_kot(*state, caller, order_id, *body);
    if (!outcome) return common::to_response(outcome.error());
    // The service leaves the order out in one case, a request with an empty list of changes.
    // Nothing was written then, so there is nothing to print or return.
    if (!outcome->order) return http::Response::json(200, R"({"message":"No changes provided"})");
    // The kitchen's update tickets print in the background, after the commit.
    if (!outcome->rounds.empty()) {
        // Started when a changed line had already gone to the kitchen; changes to unsent lines
        // leave rounds empty. The rounds are copied into a vector of 64-bit numbers, the type the
        // job takes.
        printing::start_update_kot_job(state, caller.business_id, order_id, caller.sub,
                                       std::vector<std::int64_t>(outcome->rounds.begin(), outcome->rounds.end()),
                                       outcome->outlet_id);
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["message"] = "KOT update sent";
    // Goes through a nlohmann object, which sorts its keys, so the order nested here has
    // alphabetical keys, unlike the other answers that carry an order.
    reply["order"] = order_as_sorted_json(*outcome->order);
    return http::Response::json(200, json::to_json(reply));
}

http::Response apply_discount(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ApplyDiscountRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(apply_order_discount(state, caller, access::id_param(request), *body), 200);
}

http::Response remove_discount(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(remove_order_discount(state, caller, access::id_param(request)), 200);
}

http::Response void_(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<VoidOrderRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(void_order(state, caller, access::id_param(request), *body), 200);
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateOrderRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_order(state, caller, access::id_param(request), *body), 200);
}

http::Response update_status(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateOrderStatusRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_order_status(state, caller, access::id_param(request), body->status), 200);
}

}  // namespace

// Binds the handlers with the method and path they serve; all of them go through bind_signed_in,
// which supplies the claims the handlers rely on. The names after a colon are the ones id_param
// looks up, so renaming :item_id here breaks update_item and cancel_item.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/orders", state, list);
    access::bind_signed_in(binder, "POST", "/orders", state, create);
    access::bind_signed_in(binder, "GET", "/orders/unbilled-counts", state, counts);
    access::bind_signed_in(binder, "GET", "/orders/:id", state, get);
    access::bind_signed_in(binder, "POST", "/orders/:id/items", state, add_items);
    access::bind_signed_in(binder, "PUT", "/orders/:id/items/:item_id", state, update_item);
    access::bind_signed_in(binder, "DELETE", "/orders/:id/items/:item_id", state, cancel_item);
    // The common handler shape passes a plain reference, so the lambda keeps its own copy of the
    // state pointer for cancel_ticket.
    access::bind_signed_in(binder, "POST", "/orders/:id/send-cancel-kot", state,
                           [state](runtime::AppState&, http::Request& request, const access::Claims& caller) {
                               return cancel_ticket(state, request, caller);
                           });
    access::bind_signed_in(binder, "PUT", "/orders/:id/discount", state, apply_discount);
    access::bind_signed_in(binder, "DELETE", "/orders/:id/discount", state, remove_discount);
    access::bind_signed_in(binder, "PUT", "/orders/:id/void", state, void_);
    access::bind_signed_in(binder, "PUT", "/orders/:id", state, update);
    access::bind_signed_in(binder, "PUT", "/orders/:id/status", state, update_status);
}

}  // namespace plivon::orders
