/*
 * Binds the five barcode scanner routes to the service functions and turns their results into HTTP
 * responses. The handlers are bound as signed-in routes and receive the caller's claims, which
 * they pass on unchanged. A query or body that does not parse is answered before the service is
 * called. The rules about outlets, addresses and ownership are applied in the service, not here.
 */
#include "areas/scanners/routes.hpp"

#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/scanners/records.hpp"
#include "areas/scanners/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::scanners {
namespace {

http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<ScannerListParams>(request);
    // The parse error becomes the response itself, so it needs no mapping through common::reply.
    if (!params) return std::move(params.error());
    return common::reply(list_barcode_scanners(state, caller, *params), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_barcode_scanner(state, caller, access::id_param(request)), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateBarcodeScannerRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_barcode_scanner(state, caller, *body), 201);
}

// Takes the same body as create, since a change writes the whole configuration. A body that leaves
// out cooldown_ms stores 1500, even if the scanner held 300 before.
http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateBarcodeScannerRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_barcode_scanner(state, caller, access::id_param(request), *body), 200);
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    // Success carries no value to send, so this handler maps the error itself and answers 204 with
    // an empty body.
    auto deleted = delete_barcode_scanner(state, caller, access::id_param(request));
    if (!deleted) return common::to_response(deleted.error());
    return http::Response::empty(204);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/barcode-scanners", state, list);
    access::bind_signed_in(binder, "POST", "/barcode-scanners", state, create);
    access::bind_signed_in(binder, "GET", "/barcode-scanners/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/barcode-scanners/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/barcode-scanners/:id", state, remove);
}

}  // namespace plivon::scanners
