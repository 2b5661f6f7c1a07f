#pragma once
// The router of the local API.
//
// Routes are registered in groups; the group decides which checks run
// before the handler:
//   public   under /api/v1, no token;
//   protected under /api/v1, bearer token then route permission;
//   refresh  under /api/v1 (the token refresh route), its own token check
//            then route permission;
//   outer    at the root, no token;
//   admin    the admin panel's files at the root; not behind the terminal
//            guard.
// Every request passes, outermost first: the cross-origin layer, the
// slow-request log, the panic catcher, then (not for the admin panel) the
// terminal guard, then the group's checks, then the handler.
//
// A route that waits on slow work (RouteOptions::blocking) may also answer
// from memory alone (RouteOptions::quick): the transport first runs the
// request through the same layers with the quick answer in place of the
// handler, on its I/O thread, with nothing allowed to wait there
// (base/no_wait.hpp); a layer or a quick answer that would have to wait
// declines (declined_reply()), and the request goes to the blocking pool and
// its handler as usual.
//
// Matching: literal segments win over `:name`, which wins over `*name`; a
// path must match a pattern exactly (no trailing-slash redirect).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"

namespace plivon::http {

enum class RouteGroup { public_api, protected_api, refresh, outer, admin };

inline constexpr std::string_view kApiPrefix = "/api/v1";

using Handler = std::function<Response(Request&)>;
// A check either refuses the request with a response or lets it pass.
using Check = std::function<std::optional<Response>(Request&)>;
// An answer from memory alone, or none when the route's handler must answer.
using QuickHandler = std::function<std::optional<Response>(Request&)>;

// What a layer answers, while the router tries a quick answer, when it
// would have to wait to decide (status 0: never sent).
Response declined_reply();

struct RouteOptions {
    std::size_t body_limit = kDefaultBodyLimit;
    // The handler waits on slow work (password hashing, devices): it runs on
    // the blocking pool instead of an I/O thread.
    bool blocking = false;
    // For a blocking route: tried first on the I/O thread (see above).
    QuickHandler quick;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers a route. For the public, protected and refresh groups the
    // pattern is relative to /api/v1. Registering a (method, path) twice, or
    // two parameter names at one place, is a programming error and throws.
    void add(RouteGroup group, std::string_view method, std::string_view pattern, Handler handler,
             RouteOptions options = {});

    // Where the router reports: the log target of its own lines, and the
    // receiver of slow-request lines (unset: they go to the log only).
    struct Reports {
        std::string_view target = "http::router";
        std::function<void(std::string text, log::Level level)> slow_request;
    };
    void set_reports(Reports reports) { reports_ = std::move(reports); }

    void set_terminal_guard(Check check) { terminal_guard_ = std::move(check); }
    void set_token_check(RouteGroup group, Check check);
    void set_permission_check(Check check) { permission_check_ = std::move(check); }

    struct Endpoint;
    struct Node;
    // The route a request path matched, found once per request.
    struct Match {
        const Endpoint* endpoint = nullptr;
        // Raw (still percent-encoded) parameter values; they point into the
        // path that was matched.
        std::vector<std::pair<std::string_view, std::string_view>> params;
    };
    // What the transport needs to know before it reads the body.
    struct Plan {
        std::size_t body_limit = kDefaultBodyLimit;
        bool blocking = false;
        bool quick = false;  // the route has a quick answer
        Match match;
    };
    // `request.path` must stay unchanged until the request is handled.
    Plan plan(const Request& request) const;

    // Runs the request through every layer and the handler. Never throws.
    Response handle(Request& request) const;
    // The same, with the match of plan() for this request.
    Response handle(Request& request, const Plan& plan) const;
    // The same with the route's quick answer in place of its handler, on a
    // thread that must not wait: none when a layer or the quick answer
    // declined (the request then goes to handle()).
    std::optional<Response> handle_quick(Request& request, const Plan& plan) const;

    // The whole path of every registered route: (method, full pattern, group).
    struct RouteInfo {
        std::string method;
        std::string pattern;
        RouteGroup group;
    };
    std::vector<RouteInfo> routes() const;

private:
    Match find(std::string_view path) const;
    Response route(Request& request, const Match& match, bool quick) const;
    // The layers of handle() around route().
    Response answer(Request& request, const Plan& plan, bool quick) const;

    std::unique_ptr<Node> root_;
    Reports reports_;
    Check terminal_guard_;
    Check token_check_;
    Check refresh_token_check_;
    Check permission_check_;
};

// The text under which a request path is logged: identifiers become ":id".
std::string normalize_log_path(std::string_view path);

// The slow-request bucket of a duration, or empty when it is not slow.
std::string_view slow_request_bucket(std::int64_t millis);

// Adds the cross-origin headers every response carries.
void add_cors_headers(Response& response);

}  // namespace plivon::http
