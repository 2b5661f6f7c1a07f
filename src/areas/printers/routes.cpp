/*
 * Turns signed-in HTTP requests about printers and printer groups into service calls, and the
 * services' results into replies. A handler reads its input from the query, the path id or the
 * JSON body, then passes it on with the caller's claims, from which the service takes the
 * business. Input that cannot be read is answered with the reader's own ready-made response,
 * before the service is called. The handlers share no state beyond the app state they are given;
 * the table after them ties each one to a method and path, and registration binds that table.
 */
#include "areas/printers/routes.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/printers/records.hpp"
#include "areas/printers/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::printers {

namespace {

// The query's outlet is a wish, not a scope: on a device bound to an outlet the service lists that
// outlet whatever is asked here.
http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto query = access::query_params<OutletParams>(request);
    if (!query) return std::move(query.error());
    return common::reply(list_printers(state, caller, *query), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_printer(state, caller, access::id_param(request)), 200);
}

// The body has no business field; the new printer's business comes from the claims alone.
http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreatePrinterRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_printer(state, caller, *body), 201);
}

// A change sends the whole printer, not a patch. A body without `is_active`, for example, switches
// a disabled printer on again, because the service fills the gap with its default of true.
http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreatePrinterRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_printer(state, caller, access::id_param(request), *body), 200);
}

// The service returns no value on success, hence 204 with nothing to show; its errors take the
// same path through `common::reply`.
http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(delete_printer(state, caller, access::id_param(request)), 204);
}

http::Response list_groups(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto query = access::query_params<OutletParams>(request);
    if (!query) return std::move(query.error());
    return common::reply(list_printer_groups(state, caller, *query), 200);
}

http::Response get_group(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_printer_group(state, caller, access::id_param(request)), 200);
}

http::Response create_group(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreatePrinterGroupRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_printer_group(state, caller, *body), 201);
}

http::Response update_group(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreatePrinterGroupRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_printer_group(state, caller, access::id_param(request), *body), 200);
}

http::Response remove_group(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(delete_printer_group(state, caller, access::id_param(request)), 204);
}

// The test print answers with two keys in byte order; a body is ignored.
http::Response test(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto sent = test_printer(state, caller, access::id_param(request));
    // The service's success carries no value while this route's reply has a body, so the error is
    // converted by hand here and the success text is built below.
    if (!sent) return common::to_response(sent.error());
    std::string text;
    // `nlohmann::json` keeps object keys in a sorted map, which is what gives the byte order; an
    // ordered json type would follow the order written here instead.
    json::write_value(text, nlohmann::json{{"message", "Test print sent"}, {"success", true}});
    return http::Response::json(200, std::move(text));
}

http::Response raster_probe(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(send_raster_probe(state, caller, access::id_param(request)), 200);
}

http::Response code_page_probe(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(send_code_page_probe(state, caller, access::id_param(request)), 200);
}

// The handlers that call `access::id_param` all sit on paths with an `:id` segment; keep that
// pairing when adding a route. The table has static storage, so it outlives the registration call.
constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/printers", list},
    {"POST", "/printers", create},
    {"GET", "/printers/:id", get},
    {"PUT", "/printers/:id", update},
    {"DELETE", "/printers/:id", remove},
    {"POST", "/printers/:id/test", test},
    {"POST", "/printers/:id/raster-probe", raster_probe},
    {"POST", "/printers/:id/code-page-probe", code_page_probe},
    {"GET", "/printer-groups", list_groups},
    {"POST", "/printer-groups", create_group},
    {"GET", "/printer-groups/:id", get_group},
    {"PUT", "/printer-groups/:id", update_group},
    {"DELETE", "/printer-groups/:id", remove_group},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::printers
