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
// (base/no_wait.hpp); a layer that would have to wait declines
// (Verdict::declined()), a quick answer declines by giving none, and the
// request goes on to the blocking pool and its handler, through the layers
// it had not passed yet (each layer runs once for it).
//
// Matching: literal segments win over `:name`, which wins over `*name`; a
// path must match a pattern exactly (no trailing-slash redirect).

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"

namespace plivon::http {

enum class RouteGroup { public_api, protected_api, refresh, outer, admin };

inline constexpr std::string_view kApiPrefix = "/api/v1";

using Handler = std::function<Response(Request&)>;

// What a layer says of a request: it passes (none), it is refused with an
// answer, or, only on a thread that must not wait (base/no_wait.hpp), the
// layer cannot tell without waiting and declines: the request is judged again
// where it may wait.
class Verdict {
public:
    Verdict() = default;
    Verdict(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): `return std::nullopt` passes
    // A refusal when it holds one.
    Verdict(std::optional<Response> refusal)  // NOLINT(google-explicit-constructor)
        : refusal_(std::move(refusal)) {}
    template <class R>
        requires std::constructible_from<Response, R&&>
    Verdict(R&& refusal) : refusal_(std::in_place, std::forward<R>(refusal)) {}  // NOLINT(google-explicit-constructor)
    static Verdict declined() noexcept {
        Verdict v;
        v.declined_ = true;
        return v;
    }

    bool passes() const noexcept { return !refusal_ && !declined_; }
    bool is_declined() const noexcept { return declined_; }
    // The answer that refuses the request; none when it passes or declined.
    std::optional<Response>& refusal() noexcept { return refusal_; }
    const std::optional<Response>& refusal() const noexcept { return refusal_; }

private:
    std::optional<Response> refusal_;
    bool declined_ = false;
};

// A check of the terminal guard, the token layers or the permission layer.
using Check = std::function<Verdict(Request&)>;
// An answer from memory alone, or none when the route's handler must answer.
using QuickHandler = std::function<std::optional<Response>(Request&)>;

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

    // The layers a request has passed, in the order they run.
    enum class Passed : std::uint8_t { none, terminal_guard, token, permission };
    // A quick answer not given: the request goes to handle() with this, which
    // runs only the layers it has not passed yet.
    struct Declined {
        Passed passed = Passed::none;
    };

    // Runs the request through every layer and the handler. Never throws.
    Response handle(Request& request) const;
    // The same, with the match of plan() for this request.
    Response handle(Request& request, const Plan& plan) const;
    // The same after a declined quick answer, without the layers the request
    // passed then.
    Response handle(Request& request, const Plan& plan, Declined resume) const;
    // The same with the route's quick answer in place of its handler, on a
    // thread that must not wait: Declined when a layer or the quick answer
    // declined (the request then goes to handle() with it).
    std::variant<Response, Declined> handle_quick(Request& request, const Plan& plan) const;

    // The whole path of every registered route: (method, full pattern, group).
    struct RouteInfo {
        std::string method;
        std::string pattern;
        RouteGroup group;
    };
    std::vector<RouteInfo> routes() const;

private:
    using Routed = std::variant<Response, Declined>;
    Match find(std::string_view path) const;
    Routed route(Request& request, const Match& match, bool quick, Passed passed) const;
    // The layers of handle() around route().
    Routed answer(Request& request, const Plan& plan, bool quick, Passed passed) const;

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
