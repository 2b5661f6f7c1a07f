/*
 * Binds POST /import to a handler that reads the JSON body into an ImportRequest, runs import_data
 * for the signed-in caller and replies with status 200 on success.
 */
#include "areas/menu_import/routes.hpp"

#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/menu_import/records.hpp"
#include "areas/menu_import/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::menu_import {
namespace {

http::Response import(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<ImportRequest>(request);
    // The error of a failed read is already a complete response, so it is returned as it is.
    if (!body) return std::move(body.error());
    return common::reply(import_data(state, caller, *body), 200);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "POST", "/import", state, import);
}

}  // namespace plivon::menu_import
