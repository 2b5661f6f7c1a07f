#pragma once
// The one list of every route of the local API: method, pattern, group, the
// rule a protected route asks of its caller, the area whose handler
// serves it and its request-body limit.
//
// Both the router registration and the route permission check derive from
// this list, so a protected route can never be served without its rule:
//   - areas bind handlers to table routes through a RouteBinder
//     (`register_<area>_routes(RouteBinder&, const AppStatePtr&)`);
//   - build_router registers only the table routes that have a handler;
//   - the permission check looks rules up with route_permission().
// Binding a (method, pattern) that the table does not list is a programming
// error: the binder records it and build_router logs it and skips it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/permissions.hpp"
#include "http/router.hpp"
#include "runtime/write_gate.hpp"

namespace plivon::access {

// The business area whose handler serves a route.
enum class Area {
    start_up,
    access,
    sign_in,
    orders,
    printing,
    bills,
    credit_notes,
    catalogue,
    images,
    availability,
    inventory,
    cash_shifts,
    business_day,
    customers,
    reports,
    outlets,
    notifications,
    peripherals,
    purchasing,
    sync_push,
    sync_pull,
    pairing,
    bootstrap,
    desktop,
    backup
};

struct RouteEntry {
    std::string_view method;
    // Relative to /api/v1 for the public, protected and refresh groups; the
    // whole path for the outer and admin groups.
    std::string_view pattern;
    http::RouteGroup group;
    // The rule of a protected or refresh route. None on the public, outer and
    // admin routes, and on the few protected routes that stay closed to
    // every caller.
    std::optional<RoutePermissionRule> rule;
    Area area;
    std::size_t body_limit = http::kDefaultBodyLimit;
    // The handler may wait (the database, password hashing, the cloud, a
    // device): it runs on the blocking pool, never on the threads that accept
    // and serve everyone else. Only handlers that answer from memory stay on
    // the I/O threads.
    bool blocking = true;

    // The path as the router matches it (with /api/v1 for the API groups).
    std::string full_pattern() const;
};

// The error of every route whose write failed because the server's disk is
// full (status 507).
inline constexpr std::string_view kDiskFullText =
    "The server's disk is full, so this could not be saved. Free some space on the server's disk and try again.";

// The error of every request refused while a restore replaces the database
// (status 503, with Retry-After).
inline constexpr std::string_view kDatabaseUnavailableText =
    "The server is restoring its database from a backup. Try again in a few seconds.";
http::Response database_unavailable_reply();

// Every route, grouped by serving area.
const std::vector<RouteEntry>& route_table();

// The rule of a protected or refresh route, by exact method and pattern
// (relative to /api/v1, as the router matched it): null when the route
// permission table has no such entry. No case folding, no trimming, no
// matching of parameter segments.
const RoutePermissionRule* route_permission(std::string_view method, std::string_view pattern);

// Collects the handlers of the areas, checked against the route table.
class RouteBinder {
public:
    // Binds `handler` to every table route with this method and pattern (GET
    // /health is both an API route and a root route and gets the handler
    // twice). The body limit and the blocking flag come from the table.
    void bind(std::string_view method, std::string_view pattern, const http::Handler& handler);
    // Gives a bound blocking route its answer from memory alone, tried on
    // the I/O thread before the handler (http::RouteOptions::quick).
    void bind_quick(std::string_view method, std::string_view pattern, const http::QuickHandler& quick);

    // The programming errors met so far: pairs the table does not list, and
    // pairs bound twice.
    const std::vector<std::string>& errors() const { return errors_; }

    bool is_bound(std::string_view method, std::string_view pattern) const;
    std::size_t bound_count() const;

    // Registers every bound route on the router, in table order; with a
    // gate, each request passes it first.
    void register_on(http::Router& router, const std::shared_ptr<runtime::WriteGate>& gate = nullptr) const;

private:
    struct Binding {
        http::Handler handler;
        http::RouteOptions options;
    };
    // Indexed like route_table().
    std::vector<std::optional<Binding>> bindings_ = std::vector<std::optional<Binding>>(route_table().size());
    std::vector<std::string> errors_;
};

}  // namespace plivon::access
