// The one route table: its shape, its rules, the lookup the permission check
// uses, and the binder through which areas attach handlers.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "access/access_fixture.hpp"
#include "access/permissions.hpp"
#include "access/route_table.hpp"
#include "app/bind_routes.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace plivon::access_test {
namespace {

using namespace access;
using Kind = access::RoutePermissionRule::Kind;

TEST(RouteTable, GroupsAndCounts) {
    std::map<http::RouteGroup, int> by_group;
    int with_rule = 0;
    std::set<std::tuple<std::string_view, std::string_view, http::RouteGroup>> seen;
    for (const auto& e : access::route_table()) {
        ++by_group[e.group];
        with_rule += e.rule.has_value();
        EXPECT_TRUE(seen.insert({e.method, e.pattern, e.group}).second) << e.method << " " << e.pattern;
        EXPECT_TRUE(e.method == "GET" || e.method == "POST" || e.method == "PUT" || e.method == "DELETE" ||
                    e.method == "PATCH")
            << e.method;
        EXPECT_TRUE(e.pattern.starts_with("/")) << e.pattern;
    }
    // 256 pairs under /api/v1: 10 public, 245 protected, 1 refresh.
    EXPECT_EQ(by_group[http::RouteGroup::public_api], 10);
    EXPECT_EQ(by_group[http::RouteGroup::protected_api], 245);
    EXPECT_EQ(by_group[http::RouteGroup::refresh], 1);
    EXPECT_EQ(by_group[http::RouteGroup::outer], 4);
    EXPECT_EQ(by_group[http::RouteGroup::admin], 3);
    // The route permission table: 243 entries, plus the second barcode route,
    // which carries the rule of the first, and the two cloud counter routes.
    EXPECT_EQ(with_rule, 246);
}

TEST(RouteTable, EveryGuardedRouteHasExactlyOneRuleSaveTheClosedOnes) {
    // None is closed any more; a route left without a rule would be named here.
    const std::set<std::pair<std::string_view, std::string_view>> closed = {};
    std::map<std::pair<std::string_view, std::string_view>, int> rules;
    for (const auto& e : access::route_table()) {
        const bool guarded = e.group == http::RouteGroup::protected_api || e.group == http::RouteGroup::refresh;
        if (!guarded) {
            EXPECT_FALSE(e.rule) << "an open route carries a rule: " << e.method << " " << e.pattern;
            continue;
        }
        if (closed.contains({e.method, e.pattern})) {
            EXPECT_FALSE(e.rule) << e.pattern;
            EXPECT_EQ(access::route_permission(e.method, e.pattern), nullptr);
            continue;
        }
        ASSERT_TRUE(e.rule) << "no rule: " << e.method << " " << e.pattern;
        ++rules[{e.method, e.pattern}];
        // The lookup finds this very rule.
        EXPECT_EQ(access::route_permission(e.method, e.pattern), &*e.rule) << e.pattern;
        // Rules name catalogue permissions only, in the shape of their kind.
        for (const auto& p : e.rule->permissions) EXPECT_TRUE(access::is_catalogue_permission(p)) << p;
        switch (e.rule->kind) {
            case Kind::One: EXPECT_EQ(e.rule->permissions.size(), 1u) << e.pattern; break;
            case Kind::AnyOf: EXPECT_EQ(e.rule->permissions.size(), 2u) << e.pattern; break;
            default: EXPECT_TRUE(e.rule->permissions.empty()) << e.pattern;
        }
    }
    for (const auto& [pair, n] : rules) EXPECT_EQ(n, 1) << pair.first << " " << pair.second;
}

TEST(RouteTable, LookupIsExact) {
    const auto* rule = access::route_permission("GET", "/categories/:id");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(*rule, access::RoutePermissionRule::one("categories:view"));
    EXPECT_EQ(access::route_permission("GET", "/categories/3f0c"), nullptr);
    EXPECT_EQ(access::route_permission("get", "/categories/:id"), nullptr);
    EXPECT_EQ(access::route_permission("HEAD", "/categories/:id"), nullptr);
    EXPECT_EQ(access::route_permission("GET", "/categories/:id/"), nullptr);
    EXPECT_EQ(access::route_permission("GET", "/api/v1/categories/:id"), nullptr);
    // Open routes are not in the permission table.
    EXPECT_EQ(access::route_permission("GET", "/health"), nullptr);
    EXPECT_EQ(access::route_permission("POST", "/auth/signin"), nullptr);
    // A change of a table needs tables:manage whichever method carries it.
    EXPECT_EQ(*access::route_permission("PATCH", "/tables/:id"), access::RoutePermissionRule::one("tables:manage"));
    EXPECT_EQ(*access::route_permission("PUT", "/tables/:id"), access::RoutePermissionRule::one("tables:manage"));
    EXPECT_EQ(*access::route_permission("GET", "/tables/:id"), access::RoutePermissionRule::one("tables:view"));
    EXPECT_EQ(*access::route_permission("POST", "/auth/refresh"), access::RoutePermissionRule::authenticated());
    EXPECT_EQ(*access::route_permission("GET", "/held-orders"),
              access::RoutePermissionRule::any_of({"orders:create", "sessions:operate"}));
    EXPECT_EQ(access::route_permission("GET", "/settings/:key")->kind, Kind::SettingsRead);
    EXPECT_EQ(access::route_permission("DELETE", "/settings/:key")->kind, Kind::SettingsWrite);
}

TEST(RouteTable, EveryRouteRegistersWithoutConflict) {
    access::RouteBinder binder;
    std::set<std::pair<std::string_view, std::string_view>> done;
    for (const auto& e : access::route_table()) {
        if (!done.insert({e.method, e.pattern}).second) continue;  // GET /health binds twice at once
        const std::string name = std::string(e.method) + " " + e.full_pattern();
        binder.bind(e.method, e.pattern, [name](http::Request&) { return http::Response::text(200, name); });
    }
    EXPECT_TRUE(binder.errors().empty()) << binder.errors().front();
    EXPECT_EQ(binder.bound_count(), access::route_table().size());
    http::Router router;
    ASSERT_NO_THROW(binder.register_on(router));
    EXPECT_EQ(router.routes().size(), access::route_table().size());

    // The image routes keep their larger body limit, every other route the default.
    for (const auto& [path, limit] : std::vector<std::pair<std::string, std::size_t>>{
             {"/api/v1/images/item/abc", http::kImageBodyLimit}, {"/api/v1/orders/abc", http::kDefaultBodyLimit}}) {
        http::Request r;
        r.method = "POST";
        r.path = path;
        EXPECT_EQ(router.plan(r).body_limit, limit) << path;
    }
}

TEST(RouteBinder, RefusesPairsOutsideTheTableAndDoubleBinding) {
    access::RouteBinder binder;
    const http::Handler h = [](http::Request&) { return http::Response::empty(204); };
    binder.bind("GET", "/orders", h);
    binder.bind("GET", "/orders", h);
    binder.bind("GET", "/api/v1/orders", h);   // the prefix is not part of the pattern
    binder.bind("PATCH", "/orders/:id", h);    // a method the table does not list
    binder.bind("GET", "/orders/:order_id", h);  // another parameter name
    ASSERT_EQ(binder.errors().size(), 4u);
    EXPECT_EQ(binder.errors()[0], "route bound twice: GET /orders");
    EXPECT_EQ(binder.errors()[1], "route not in the route table: GET /api/v1/orders");
    EXPECT_EQ(binder.bound_count(), 1u);

    // GET /health is an API route and a root route: one bind serves both.
    binder.bind("GET", "/health", h);
    EXPECT_EQ(binder.bound_count(), 3u);
    http::Router router;
    binder.register_on(router);
    std::set<std::string> patterns;
    for (const auto& r : router.routes()) patterns.insert(r.method + " " + r.pattern);
    EXPECT_EQ(patterns, (std::set<std::string>{"GET /api/v1/orders", "GET /api/v1/health", "GET /health"}));
}

// The areas' registrations all name table routes, each once.
TEST(RouteBinder, ProductionRegistrationsAreInTheTable) {
    Database db;
    auto state = make_state(db.pool());
    access::RouteBinder binder;
    app::bind_all_routes(binder, state);
    EXPECT_TRUE(binder.errors().empty()) << binder.errors().front();
    EXPECT_TRUE(binder.is_bound("GET", "/health"));
    EXPECT_TRUE(binder.is_bound("GET", "/permissions/catalog"));
}

}  // namespace
}  // namespace plivon::access_test
