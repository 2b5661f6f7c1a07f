/*
 * Binds the signed-in POST route for a supplier's delivery to a handler that reads the JSON body,
 * hands it to create_supplier_receipt and turns the result or error into a response.
 */
#include "areas/goods_receipts/routes.hpp"

#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/goods_receipts/records.hpp"
#include "areas/goods_receipts/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::goods_receipts {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response save_receipt(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateSupplierReceiptRequest>(request);
    // A body that cannot be read already carries its finished response, so it goes back unchanged.
    if (!body) return std::move(body.error());
    auto saved = create_supplier_receipt(state, caller, std::move(*body));
    if (!saved) return common::to_response(saved.error());
    // The status comes from the service: 201 for a delivery saved now, 200 for a repeat answered
    // from the saved one.
    return Response::json(saved->status, json::to_json(saved->body));
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    static constexpr access::SignedInRoute kRoutes[] = {
        {"POST", "/inventory/supplier-receipts", save_receipt},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::goods_receipts
