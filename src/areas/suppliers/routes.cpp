/*
 * Turns each supplier request into one call of the supplier service and its result into an HTTP
 * reply. Handlers that take a body or a query parse it first and answer with the parser's error
 * when that fails, so the service sees only requests that could be read. The signed-in caller's
 * claims go along with every call, and the success status is chosen here. The table at the end
 * ties methods and paths to the handlers.
 */
#include "areas/suppliers/routes.hpp"

#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::suppliers {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

Response create(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateSupplierRequest>(request);
    // The reader's error already serves as the reply, so it is moved out and returned as it is,
    // and the database is never touched.
    if (!body) return std::move(body.error());
    return common::reply(create_supplier(state, caller, *body), 201);
}

Response update(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdateSupplierRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_supplier(state, caller, access::id_param(request), *body), 200);
}

Response list(AppState& state, Request&, const Claims& caller) {
    return common::reply(list_suppliers(state, caller), 200);
}

Response pick(AppState& state, Request&, const Claims& caller) {
    return common::reply(pick_suppliers(state, caller), 200);
}

Response read(AppState& state, Request& request, const Claims& caller) {
    return common::reply(get_supplier(state, caller, access::id_param(request)), 200);
}

Response remove(AppState& state, Request& request, const Claims& caller) {
    // The service result carries no value here, which suits 204, a status without a body.
    return common::reply(delete_supplier(state, caller, access::id_param(request)), 204);
}

Response supplier_items(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<SupplierOutletParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_supplier_items(state, caller, *params), 200);
}

Response total(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<DeliveryTotalRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(delivery_total(state, caller, *body), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // Static storage keeps the table alive after this function returns. GET /suppliers/pick also
    // fits the pattern /suppliers/:id, so keep the literal path ahead of it unless the router is
    // known to prefer literal segments.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/suppliers", list},
        {"POST", "/suppliers", create},
        {"GET", "/suppliers/pick", pick},
        {"GET", "/suppliers/:id", read},
        {"PUT", "/suppliers/:id", update},
        {"DELETE", "/suppliers/:id", remove},
        {"GET", "/inventory/supplier-items", supplier_items},
        {"POST", "/inventory/supplier-receipts/total", total},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::suppliers
