/*
 * Connects the HTTP paths of an item's ingredient lines to the recipe service. Each handler takes
 * its ids from the path, passes the signed-in caller on, and turns the service's result or error
 * into the reply.
 */
#include "areas/recipes/routes.hpp"
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/recipes/records.hpp"
#include "areas/recipes/service.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::recipes {
namespace {

using http::Request;
using http::Response;

Response list(runtime::AppState& state, Request& request, const access::Claims& caller) {
    return common::reply(list_item_ingredients(state, caller, access::id_param(request)));
}

Response upsert(runtime::AppState& state, Request& request, const access::Claims& caller) {
    auto body = http::read_json_body<CreateIngredientRequest>(request);
    // The error is already a finished response, so it is returned as it is and the service is not
    // called.
    if (!body) return std::move(body.error());
    // Replies 201 whether the line was added or an existing one changed.
    return common::reply(upsert_item_ingredient(state, caller, access::id_param(request), *body), 201);
}

Response remove(runtime::AppState& state, Request& request, const access::Claims& caller) {
    // `lid` is asked for by name because the path's `:id` is the item.
    auto done = delete_item_ingredient(state, caller, access::id_param(request, "lid"));
    if (!done) return common::to_response(done.error());
    return Response::empty(204);
}

constexpr access::SignedInRoute kRoutes[] = {
    {"GET", "/items/:id/ingredients", list},
    {"POST", "/items/:id/ingredients", upsert},
    {"DELETE", "/items/:id/ingredients/:lid", remove},
};

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in_routes(binder, state, kRoutes);
}

}  // namespace plivon::recipes
