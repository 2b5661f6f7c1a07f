/*
 * Turns signed-in HTTP requests about the menu into calls on the catalogue service, and the
 * results into responses. A plain handler takes ids from the path, reads the JSON body if it needs
 * one, answers at once with the reader's error if that fails, and passes the caller's claims along
 * so that the service can keep to the caller's business. GET /items has more ways to answer: a
 * kept reply, the menu cache, or a page built on the spot. register_routes ties paths to handlers,
 * with variants and add-ons sharing one template.
 */
#include "areas/catalogue/routes.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/catalogue/menu_cache.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/reply.hpp"
#include "http/body_reader.hpp"
#include "http/conditional.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {
namespace {

using access::Claims;
using common::reply;
using http::Request;
using http::Response;
using runtime::AppState;

std::string param(const Request& request, std::string_view name) { return access::id_param(request, name); }

// Whether the update body gives `allow_oversell` as null (which clears the
// item's own setting), as the key of an object or the 20th array element.
bool allow_oversell_null(const Request& request) {
    // The body is parsed a second time here because the flag travels beside the typed body, so the
    // first read must leave request.body intact. Exceptions are turned off: malformed text gives a
    // discarded value, which is neither object nor array, and the answer is then false.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object()) {
        const auto it = body.find("allow_oversell");
        // A missing key and a null one differ: {} gives false, {"allow_oversell": null} gives
        // true, and {"allow_oversell": 0} gives false.
        return it != body.end() && it->is_null();
    }
    // An array of 19 elements ends before index 19, so the size test gives false without reading
    // past the end. If the field moves in the array form, both numbers here must move with it.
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
    // The reader's error serves as the response. It is moved explicitly because body.error() names
    // a part of a local, which a plain return would copy.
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
    auto params = access::query_params<ItemListParams>(request);
    if (!params) return std::move(params.error());
    const bool want_gzip = http::accepts_gzip(request);
    // With neither page nor limit the whole menu is wanted, and that reply can come from the
    // cache. Giving just one of them, as in ?page=2, takes the paged path below, where list_items
    // fills in the other.
    if (!params->page && !params->limit) {
        auto reply = cached_item_list(state, caller, *params, want_gzip);
        if (!reply) return common::to_response(reply.error());
        return http::coded_reply(request, *reply, http::kContentTypeJson);
    }
    auto list = list_items(state, caller, *params);
    if (!list) return common::to_response(list.error());
    // A generic object: its keys, and those of every item in it, sorted.
    nlohmann::json page = nlohmann::json::object();
    // Writing the typed items out and parsing them back turns them into generic values. Assigning
    // the text itself would store one long JSON string instead of an array.
    page["data"] = nlohmann::json::parse(json::to_json(list->items));
    page["limit"] = list->limit;
    page["page"] = list->page;
    page["total"] = list->total;
    http::CodedReply reply;
    reply.identity = std::make_shared<const std::string>(json::to_json(page));
    // The tag is taken from the bytes of the plain body, so the body must be complete by now. The
    // gzip tag is derived from the plain one, which gives the compressed form a tag even when
    // nothing is compressed.
    reply.identity_etag = http::entity_tag_of(*reply.identity);
    reply.gzipped_etag = http::gzip_etag(reply.identity_etag);
    if (want_gzip) {
        // Compression may fail without failing the request: gzipped then stays empty, and the
        // plain body is still there to send.
        if (auto packed = http::gzip(*reply.identity))
            reply.gzipped = std::make_shared<const std::string>(std::move(*packed));
    }
    return http::coded_reply(request, reply, http::kContentTypeJson);
}
// A till polling an unchanged menu: its kept reply (or 304), from memory
// alone on the I/O thread; anything else is the route's to answer.
std::optional<Response> list_items_quick(AppState& state, Request& request, const Claims& caller) {
    auto params = access::query_params<ItemListParams>(request);
    // A query that cannot be read gives nothing here rather than an error, so that
    // list_items_route reads it again and words the refusal. A page or limit is also left to that
    // route, since paged lists are built afresh.
    if (!params || params->page || params->limit) return std::nullopt;
    auto reply = kept_item_list(state, caller, *params, http::accepts_gzip(request));
    if (!reply) return std::nullopt;
    return http::coded_reply(request, *reply, http::kContentTypeJson);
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
    // The null flag is worked out only after the typed read has succeeded. The service thus gets a
    // usable body together with the one distinction, null sent or not, that is taken from the raw
    // text.
    return reply(update_item(state, caller, param(request, "id"), *body, allow_oversell_null(request)), 200);
}
Response delete_item_route(AppState& state, Request& request, const Claims& caller) {
    return reply(delete_item(state, caller, param(request, "id")), 204);
}
Response generate_barcode_route(AppState& state, Request&, const Claims& caller) {
    return reply(generate_barcode(state, caller), 200);
}

// --- variants, add-ons, modifiers ----------------------------------------------

// The seven routes of variants ("variants", ":vid") or add-ons ("addons", ":aid").
template <typename Row, typename Body>
void bind_options(access::RouteBinder& binder, const runtime::AppStatePtr& state, const ItemOptions<Row, Body>& ops,
                  const std::string& plural, const std::string& key) {
    // For "variants" and "vid" the three paths are /items/:id/variants, /items/:id/variants/:vid
    // and /items/variants/:vid. The last one reaches an option without naming its item.
    const std::string of_item = "/items/:id/" + plural;
    const std::string one = of_item + "/:" + key;
    const std::string by_id = "/items/" + plural + "/:" + key;
    // The handlers run after this function has returned. They refer to the ops object itself, so
    // it must outlive the binder, as the namespace-scope objects passed by register_routes do. key
    // is copied into them because the string behind it is a temporary of the call.
    const auto& o = ops;
    // One handler serves both delete paths: it needs only the option's own id, which both carry
    // under the same key.
    auto remove = [&o, key](AppState& s, Request& r, const Claims& c) {
        return common::bare_reply(o.remove(s, c, param(r, key)), 204);
    };
    access::bind_signed_in(binder, "GET", of_item, state, [&o](AppState& s, Request& r, const Claims& c) {
        return common::bare_reply(o.list(s, c, param(r, "id")), 200);
    });
    access::bind_signed_in(binder, "POST", of_item, state, [&o](AppState& s, Request& r, const Claims& c) {
        auto body = http::read_json_body<Body>(r);
        if (!body) return std::move(body.error());
        // Creating an option or a modifier answers 200, whereas creating a category or an item
        // answers 201.
        return common::bare_reply(o.create(s, c, param(r, "id"), *body), 200);
    });
    access::bind_signed_in(binder, "PUT", one, state, [&o, key](AppState& s, Request& r, const Claims& c) {
        auto body = http::read_json_body<Body>(r);
        if (!body) return std::move(body.error());
        return common::bare_reply(o.update(s, c, param(r, key), *body), 200);
    });
    access::bind_signed_in(binder, "DELETE", one, state, remove);
    // The one route here that hands both ids on, because set_default compares the option's item
    // with the item in the path.
    access::bind_signed_in(binder, "PUT", one + "/default", state, [&o, key](AppState& s, Request& r, const Claims& c) {
        return common::bare_reply(o.set_default(s, c, param(r, "id"), param(r, key)), 200);
    });
    access::bind_signed_in(binder, "GET", by_id, state, [&o, key](AppState& s, Request& r, const Claims& c) {
        return common::bare_reply(o.get(s, c, param(r, key)), 200);
    });
    access::bind_signed_in(binder, "DELETE", by_id, state, remove);
}

Response list_modifiers_route(AppState& state, Request&, const Claims& caller) {
    return common::bare_reply(list_modifiers(state, caller), 200);
}
Response create_modifier_route(AppState& state, Request& request, const Claims& caller) {
    auto body = http::read_json_body<CreateModifierRequest>(request);
    if (!body) return std::move(body.error());
    return common::bare_reply(create_modifier(state, caller, *body), 200);
}
Response update_modifier_route(AppState& state, Request& request, const Claims& caller) {
    // The update reads the same body type as the create, so a field added to or dropped from it
    // changes both routes.
    auto body = http::read_json_body<CreateModifierRequest>(request);
    if (!body) return std::move(body.error());
    return common::bare_reply(update_modifier(state, caller, param(request, "mid"), *body), 200);
}
Response delete_modifier_route(AppState& state, Request& request, const Claims& caller) {
    return common::bare_reply(delete_modifier(state, caller, param(request, "mid")), 204);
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
    // Reordering answers to PUT and POST alike, and barcode numbering to two paths. PUT
    // /categories/reorder also fits the pattern /categories/:id, so the literal segment must win
    // when a path is matched; otherwise "reorder" would be taken for a category id.
    static constexpr access::SignedInRoute kRoutes[] = {
        {"GET", "/categories", list_categories_route},
        {"POST", "/categories", create_category_route},
        {"GET", "/categories/:id", get_category_route},
        {"PUT", "/categories/:id", update_category_route},
        {"DELETE", "/categories/:id", delete_category_route},
        {"PUT", "/categories/reorder", reorder_categories_route},
        {"POST", "/categories/reorder", reorder_categories_route},
        {"GET", "/items", list_items_route},
        {"POST", "/items", create_item_route},
        {"GET", "/items/barcode/generate", generate_barcode_route},
        {"POST", "/items/generate-barcode", generate_barcode_route},
        {"GET", "/items/:id", get_item_route},
        {"PUT", "/items/:id", update_item_route},
        {"DELETE", "/items/:id", delete_item_route},
        {"GET", "/modifiers", list_modifiers_route},
        {"POST", "/modifiers", create_modifier_route},
        {"PUT", "/modifiers/:mid", update_modifier_route},
        {"DELETE", "/modifiers/:mid", delete_modifier_route},
        {"GET", "/items/:id/outlets", list_item_outlets_route},
        {"PUT", "/items/:id/outlets/:outlet_id", upsert_item_outlet_route},
        {"DELETE", "/items/:id/outlets/:outlet_id", delete_item_outlet_route},
    };
    access::bind_signed_in_routes(binder, state, kRoutes);
    // This comes on top of the GET /items row in the table, which must stay: whenever
    // list_items_quick gives nothing, list_items_route has to answer.
    access::bind_signed_in_quick(binder, "GET", "/items", state, list_items_quick);
    // The last argument is used twice, as the placeholder in the path and as the name the handlers
    // look up, so one text keeps the two in step.
    bind_options(binder, state, item_variants, "variants", "vid");
    bind_options(binder, state, item_addons, "addons", "aid");
}

}  // namespace plivon::catalogue
