/*
 * Turns HTTP requests on purchase orders into calls on the purchasing service, and the results
 * into HTTP replies. register_routes binds a table that pairs a method and path with a handler,
 * and a handler receives the application state, the request and the signed-in caller's claims.
 * Where a handler takes a body, it reads that first and returns the reader's error response before
 * any service call. Business rules stay in the service: most handlers pass its result to
 * common::reply with the success status, while list builds its own JSON and return_goods calls no
 * service.
 */
#include "areas/purchasing/routes.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/purchasing/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::purchasing {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

// The list is written as generic objects (keys sorted); an order whose
// supplier the business does not have carries no "supplier" key.
nlohmann::json list_entry(const PurchaseOrderWithSupplier& entry) {
    // The order goes through the typed writer and is parsed back, so its fields look as that
    // writer puts them while the object can still take the extra key.
    nlohmann::json j = nlohmann::json::parse(json::to_json(entry.order));
    if (entry.supplier) j["supplier"] = nlohmann::json::parse(json::to_json(*entry.supplier));
    return j;
}

// The reply has two shapes. Without a page parameter it is a bare array of orders; with one it is
// an object holding the array under "data" next to total, page, limit and totals. Clients depend
// on which one they asked for.
Response list(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<PurchaseOrderListParams>(request);
    if (!params) return std::move(params.error());
    auto list = list_purchase_orders(state, caller, *params);
    if (!list) return common::to_response(list.error());
    nlohmann::json data = nlohmann::json::array();
    for (const PurchaseOrderWithSupplier& entry : list->data) data.push_back(list_entry(entry));
    if (!list->paged) return Response::json(200, json::to_json(data));
    nlohmann::json reply = nlohmann::json::object();
    reply["data"] = std::move(data);
    reply["total"] = list->total;
    reply["page"] = list->page;
    reply["limit"] = list->limit;
    reply["totals"] = nlohmann::json::parse(json::to_json(list->totals));
    return Response::json(200, json::to_json(reply));
}

Response get(AppState& state, Request& request, const Claims& caller) {
    return common::reply(get_purchase_order(state, caller, access::id_param(request)), 200);
}

// A failed read already holds a finished Response, so it is moved out and returned as it is.
// Success answers 201, as a new order now exists.
Response create(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreatePurchaseOrderRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_purchase_order(state, caller, *body), 201);
}

Response update(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdatePurchaseOrderRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_purchase_order(state, caller, access::id_param(request), *body), 200);
}

Response submit(AppState& state, Request& request, const Claims& caller) {
    return common::reply(submit_purchase_order(state, caller, access::id_param(request)), 200);
}

Response cancel(AppState& state, Request& request, const Claims& caller) {
    return common::reply(cancel_purchase_order(state, caller, access::id_param(request)), 200);
}

// Returns to the supplier are not built: the route says so, and records
// nothing, instead of answering as if something had been returned.
Response return_goods(AppState&, Request& request, const Claims&) {
    // The body is still read, so one that cannot be parsed gets the reader's error and not the
    // 501.
    auto body = http::read_json_body<nlohmann::json>(request);
    if (!body) return std::move(body.error());
    return Response::json(501, R"({"error":"Returns are not supported"})");
}

// Answers 201 because a payment row is created, although the path names an existing order.
Response pay(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<POPaymentRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(add_purchase_order_payment(state, caller, access::id_param(request), *body), 201);
}

Response receive(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ReceivePORequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(receive_purchase_order(state, caller, access::id_param(request), *body), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // Submit, cancel and receive are reachable by both PUT and POST through the same handler, so a
    // change of path must be made in both rows.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/purchase-orders", list},
        {"POST", "/purchase-orders", create},
        {"GET", "/purchase-orders/:id", get},
        {"PUT", "/purchase-orders/:id", update},
        {"PUT", "/purchase-orders/:id/submit", submit},
        {"POST", "/purchase-orders/:id/submit", submit},
        {"PUT", "/purchase-orders/:id/cancel", cancel},
        {"POST", "/purchase-orders/:id/cancel", cancel},
        {"POST", "/purchase-orders/:id/return", return_goods},
        {"POST", "/purchase-orders/:id/payments", pay},
        {"PUT", "/purchase-orders/:id/receive", receive},
        {"POST", "/purchase-orders/:id/receive", receive},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::purchasing
