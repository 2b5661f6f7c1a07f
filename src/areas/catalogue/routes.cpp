#include "areas/catalogue/routes.hpp"

#include <nlohmann/json.hpp>

#include "access/handler_kit.hpp"
#include "areas/catalogue/service.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "http/query_reader.hpp"
#include "json/writer.hpp"

namespace plivon::catalogue {
namespace {

using access::Claims;
using http::Request;
using http::Response;
using runtime::AppState;

// Categories, items and overrides answer {"error": ...}.
Response json_failure(const Failure& f) {
    switch (f.kind) {
        case Failure::Kind::refused: return *f.reply;
        case Failure::Kind::not_found: return http::ApiErrorReply(404, f.text);
        case Failure::Kind::database: break;
    }
    return http::ApiErrorReply(500, f.text);
}

// Variants, add-ons and modifiers answer a bare status.
Response bare_failure(const Failure& f) {
    switch (f.kind) {
        case Failure::Kind::refused: return *f.reply;
        case Failure::Kind::not_found: return Response::empty(404);
        case Failure::Kind::database: break;
    }
    return Response::empty(500);
}

template <typename T>
Response reply(const Result<T>& r, unsigned status, Response (*failure)(const Failure&) = json_failure) {
    if (!r) return failure(r.error());
    if constexpr (std::is_void_v<T>) {
        return Response::empty(status);
    } else {
        return Response::json(status, json::to_json(*r));
    }
}

std::string param(const Request& request, std::string_view name) { return access::id_param(request, name); }

// Whether the update body gives `allow_oversell` as null (which clears the
// item's own setting), as the key of an object or the 20th array element.
bool allow_oversell_null(const Request& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object()) {
        const auto it = body.find("allow_oversell");
        return it != body.end() && it->is_null();
    }
    return body.is_array() && body.size() > 19 && body[19].is_null();
}

// --- categories ----------------------------------------------------------------

Response list_categories_route(AppState& state, Request&, const Claims& caller) {
    return reply(list_categories(state, caller), 200);
}
Response get_category_route(AppState& state, Request& request, const Claims& caller) {
    return reply(get_category(state, caller, param(request, "id")), 200);
}
Response create_category_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateCategoryRequest>(request);
    if (!body) return std::move(body.error());
    return reply(create_category(state, caller, *body), 201);
}
Response update_category_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdateCategoryRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_category(state, caller, param(request, "id"), *body), 200);
}
Response delete_category_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_category(state, caller, param(request, "id")), 204);
}
Response reorder_categories_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<ReorderRequest>(request);
    if (!body) return std::move(body.error());
    return reply(reorder_categories(state, caller, *body), 204);
}

// --- items ---------------------------------------------------------------------

Response list_items_route(AppState& state, Request& request, const Claims& caller) {
    auto params = http::read_query<ItemListParams>(request.query);
    if (!params) return Response::text(400, "Failed to deserialize query string: " + params.error());
    auto list = list_items(state, caller, *params);
    if (!list) return json_failure(list.error());
    if (!list->paged) return Response::json(200, json::to_json(list->items));
    // A generic object: its keys, and those of every item in it, sorted.
    nlohmann::json page = nlohmann::json::object();
    page["data"] = nlohmann::json::parse(json::to_json(list->items));
    page["limit"] = list->limit;
    page["page"] = list->page;
    page["total"] = list->total;
    return Response::json(200, json::to_json(page));
}
Response get_item_route(AppState& state, Request& request, const Claims& caller) {
    return reply(get_item(state, caller, param(request, "id")), 200);
}
Response create_item_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateItemRequest>(request);
    if (!body) return std::move(body.error());
    return reply(create_item(state, caller, *body), 201);
}
Response update_item_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpdateItemRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_item(state, caller, param(request, "id"), *body, allow_oversell_null(request)), 200);
}
Response delete_item_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_item(state, caller, param(request, "id")), 204);
}
Response generate_barcode_route(AppState& state, Request&, const Claims& caller) {
    return reply(generate_barcode(state, caller), 200);
}

// --- variants, add-ons, modifiers ----------------------------------------------

Response list_variants_route(AppState& state, Request& request, const Claims& caller) {
    return reply(list_item_variants(state, caller, param(request, "id")), 200, bare_failure);
}
Response get_variant_route(AppState& state, Request& request, const Claims& caller) {
    return reply(get_item_variant(state, caller, param(request, "vid")), 200, bare_failure);
}
Response create_variant_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateVariantRequest>(request);
    if (!body) return std::move(body.error());
    return reply(create_item_variant(state, caller, param(request, "id"), *body), 200, bare_failure);
}
Response update_variant_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateVariantRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_item_variant(state, caller, param(request, "vid"), *body), 200, bare_failure);
}
Response default_variant_route(AppState& state, Request& request, const Claims& caller) {
    return reply(set_default_item_variant(state, caller, param(request, "id"), param(request, "vid")), 200,
                 bare_failure);
}
Response delete_variant_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_item_variant(state, caller, param(request, "vid")), 204, bare_failure);
}

Response list_addons_route(AppState& state, Request& request, const Claims& caller) {
    return reply(list_item_addons(state, caller, param(request, "id")), 200, bare_failure);
}
Response get_addon_route(AppState& state, Request& request, const Claims& caller) {
    return reply(get_item_addon(state, caller, param(request, "aid")), 200, bare_failure);
}
Response create_addon_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateAddonRequest>(request);
    if (!body) return std::move(body.error());
    return reply(create_item_addon(state, caller, param(request, "id"), *body), 200, bare_failure);
}
Response update_addon_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateAddonRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_item_addon(state, caller, param(request, "aid"), *body), 200, bare_failure);
}
Response default_addon_route(AppState& state, Request& request, const Claims& caller) {
    return reply(set_default_item_addon(state, caller, param(request, "id"), param(request, "aid")), 200,
                 bare_failure);
}
Response delete_addon_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_item_addon(state, caller, param(request, "aid")), 204, bare_failure);
}

Response list_modifiers_route(AppState& state, Request&, const Claims& caller) {
    return reply(list_modifiers(state, caller), 200, bare_failure);
}
Response create_modifier_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateModifierRequest>(request);
    if (!body) return std::move(body.error());
    return reply(create_modifier(state, caller, *body), 200, bare_failure);
}
Response update_modifier_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateModifierRequest>(request);
    if (!body) return std::move(body.error());
    return reply(update_modifier(state, caller, param(request, "mid"), *body), 200, bare_failure);
}
Response delete_modifier_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_modifier(state, caller, param(request, "mid")), 204, bare_failure);
}

// --- per-outlet overrides ------------------------------------------------------

Response list_item_outlets_route(AppState& state, Request& request, const Claims& caller) {
    return reply(list_item_outlets(state, caller, param(request, "id")), 200);
}
Response upsert_item_outlet_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<UpsertOutletOverrideRequest>(request);
    if (!body) return std::move(body.error());
    return reply(upsert_item_outlet(state, caller, param(request, "id"), param(request, "outlet_id"), *body), 204);
}
Response delete_item_outlet_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_item_outlet(state, caller, param(request, "id"), param(request, "outlet_id")), 204);
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    using access::bind_signed_in;
    bind_signed_in(binder, "GET", "/categories", state, list_categories_route);
    bind_signed_in(binder, "POST", "/categories", state, create_category_route);
    bind_signed_in(binder, "GET", "/categories/:id", state, get_category_route);
    bind_signed_in(binder, "PUT", "/categories/:id", state, update_category_route);
    bind_signed_in(binder, "DELETE", "/categories/:id", state, delete_category_route);
    bind_signed_in(binder, "PUT", "/categories/reorder", state, reorder_categories_route);
    bind_signed_in(binder, "POST", "/categories/reorder", state, reorder_categories_route);

    bind_signed_in(binder, "GET", "/items", state, list_items_route);
    bind_signed_in(binder, "POST", "/items", state, create_item_route);
    bind_signed_in(binder, "GET", "/items/barcode/generate", state, generate_barcode_route);
    bind_signed_in(binder, "POST", "/items/generate-barcode", state, generate_barcode_route);
    bind_signed_in(binder, "GET", "/items/:id", state, get_item_route);
    bind_signed_in(binder, "PUT", "/items/:id", state, update_item_route);
    bind_signed_in(binder, "DELETE", "/items/:id", state, delete_item_route);

    bind_signed_in(binder, "GET", "/items/:id/variants", state, list_variants_route);
    bind_signed_in(binder, "POST", "/items/:id/variants", state, create_variant_route);
    bind_signed_in(binder, "PUT", "/items/:id/variants/:vid", state, update_variant_route);
    bind_signed_in(binder, "DELETE", "/items/:id/variants/:vid", state, delete_variant_route);
    bind_signed_in(binder, "PUT", "/items/:id/variants/:vid/default", state, default_variant_route);
    bind_signed_in(binder, "GET", "/items/variants/:vid", state, get_variant_route);
    bind_signed_in(binder, "DELETE", "/items/variants/:vid", state, delete_variant_route);

    bind_signed_in(binder, "GET", "/items/:id/addons", state, list_addons_route);
    bind_signed_in(binder, "POST", "/items/:id/addons", state, create_addon_route);
    bind_signed_in(binder, "PUT", "/items/:id/addons/:aid", state, update_addon_route);
    bind_signed_in(binder, "DELETE", "/items/:id/addons/:aid", state, delete_addon_route);
    bind_signed_in(binder, "PUT", "/items/:id/addons/:aid/default", state, default_addon_route);
    bind_signed_in(binder, "GET", "/items/addons/:aid", state, get_addon_route);
    bind_signed_in(binder, "DELETE", "/items/addons/:aid", state, delete_addon_route);

    bind_signed_in(binder, "GET", "/modifiers", state, list_modifiers_route);
    bind_signed_in(binder, "POST", "/modifiers", state, create_modifier_route);
    bind_signed_in(binder, "PUT", "/modifiers/:mid", state, update_modifier_route);
    bind_signed_in(binder, "DELETE", "/modifiers/:mid", state, delete_modifier_route);

    bind_signed_in(binder, "GET", "/items/:id/outlets", state, list_item_outlets_route);
    bind_signed_in(binder, "PUT", "/items/:id/outlets/:outlet_id", state, upsert_item_outlet_route);
    bind_signed_in(binder, "DELETE", "/items/:id/outlets/:outlet_id", state, delete_item_outlet_route);
}

}  // namespace plivon::catalogue
