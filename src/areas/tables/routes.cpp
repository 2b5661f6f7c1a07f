#include "areas/tables/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/tables/records.hpp"
#include "areas/tables/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::tables {
namespace {

http::Response list(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto params = access::query_params<TableListParams>(request);
    if (!params) return std::move(params.error());
    return common::reply(list_tables(state, caller, *params), 200);
}

http::Response get(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_table(state, caller, access::id_param(request)), 200);
}

http::Response by_number(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    return common::reply(get_table_by_number(state, caller, access::id_param(request, "table_number")), 200);
}

http::Response create(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateTableRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(create_table(state, caller, *body), 201);
}

http::Response update(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<UpdateTableRequest>(request);
    if (!body) return std::move(body.error());
    return common::reply(update_table(state, caller, access::id_param(request), *body), 200);
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto deleted = delete_table(state, caller, access::id_param(request));
    if (!deleted) return common::to_response(deleted.error());
    return http::Response::empty(204);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/tables", state, list);
    access::bind_signed_in(binder, "POST", "/tables", state, create);
    access::bind_signed_in(binder, "GET", "/tables/number/:table_number", state, by_number);
    access::bind_signed_in(binder, "GET", "/tables/:id", state, get);
    access::bind_signed_in(binder, "PUT", "/tables/:id", state, update);
    access::bind_signed_in(binder, "PATCH", "/tables/:id", state, update);
    access::bind_signed_in(binder, "DELETE", "/tables/:id", state, remove);
}

}  // namespace plivon::tables
