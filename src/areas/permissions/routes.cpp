/*
 * Serves the permission catalogue as one JSON text. The first request builds it from the tables of
 * the access module: the flat permission list, the role templates and the labelled groups. Later
 * requests get the same text, so a change in those tables shows only after a restart.
 */
#include "areas/permissions/routes.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::permissions {

namespace {

std::string catalog_body() {
    // nlohmann::json objects keep their keys sorted, as every object the
    // server builds key by key is written.
    nlohmann::json all = nlohmann::json::array();
    for (std::string_view p : access::kAllPermissions) all.push_back(std::string(p));

    nlohmann::json roles = nlohmann::json::array();
    for (const auto& t : access::role_templates_by_slug()) {
        // A braced list whose entries are all pairs led by a string becomes a JSON object; adding
        // an entry of another shape would turn it into an array.
        roles.push_back({{"name", t.name}, {"permissions", t.permissions}, {"slug", t.slug}});
    }

    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : access::permission_catalog()) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& p : g.permissions) {
            entries.push_back({{"key", p}, {"label", std::string(access::permission_description(p))}});
        }
        groups.push_back({{"name", g.name}, {"permissions", std::move(entries)}});
    }

    nlohmann::json body = {{"all_permissions", std::move(all)},
                           {"default_roles", std::move(roles)},
                           {"groups", std::move(groups)}};
    std::string out;
    json::write_value(out, body);
    return out;
}

}  // namespace

http::Response get_permission_catalog(http::Request&) {
    // The catalogue is fixed in the program: write it once.
    static const std::string body = catalog_body();
    return http::Response::json(200, body);
}

// The handler is a free function that needs no application state, so the second parameter stays
// unnamed.
void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr&) {
    binder.bind("GET", "/permissions/catalog", get_permission_catalog);
}

}  // namespace plivon::permissions
