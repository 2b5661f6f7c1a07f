/*
 * Keeps routes in a tree of path segments and takes a request through lookup, guard layers,
 * parameter decoding and its handler. `plan` does the lookup first, so the body limit and the way
 * of running are known beforehand; `handle` or `handle_quick` then use that same plan. A quick
 * attempt may be declined, and the returned stage lets `handle` resume without repeating the
 * layers already passed. Resuming needs the same `Request`, because the layers store their
 * findings in it. `answer` wraps every routed request with exception handling, timing, logging and
 * CORS headers.
 */
#include "http/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/no_wait.hpp"
#include "base/panic.hpp"
#include "http/message.hpp"

namespace plivon::http {
namespace {

// Bounds the arrays on the stack in `add` and `find`, and with them the recursion depth of a
// lookup.
constexpr std::size_t kMaxSegments = 64;

// "/a/b/" -> {"a", "b", ""}; the leading slash is dropped. Returns the
// number of segments, or kMaxSegments + 1 when there are more.
std::size_t split_segments(std::string_view path, std::string_view* out) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
        // Tested before the write, so `out` needs room for exactly `kMaxSegments` views. An empty
        // path still yields one empty segment.
        if (n == kMaxSegments) return kMaxSegments + 1;
        const auto slash = path.find('/', start);
        out[n++] = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) return n;
        start = slash + 1;
    }
}

// These groups get `kApiPrefix` put before their patterns; patterns of other groups are used as
// written.
bool is_api_group(RouteGroup g) {
    return g == RouteGroup::public_api || g == RouteGroup::protected_api || g == RouteGroup::refresh;
}

// These groups need a token check and the permission check before a handler runs.
bool is_guarded_group(RouteGroup g) { return g == RouteGroup::protected_api || g == RouteGroup::refresh; }

Response preflight() {
    Response r = Response::empty(200);
    r.headers.add("access-control-allow-origin", "*");
    r.headers.add("access-control-allow-methods", "*");
    r.headers.add("access-control-allow-headers", "*");
    r.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
    return r;
}

}  // namespace

// What one full pattern serves. Its methods may belong to different groups, so the group is kept
// per method.
struct Router::Endpoint {
    std::string pattern;  // full pattern, e.g. "/api/v1/orders/:id"
    struct MethodRoute {
        std::string method;
        RouteGroup group;
        Handler handler;
        RouteOptions options;
    };
    std::vector<MethodRoute> methods;

    const MethodRoute* find(std::string_view method) const {
        for (const auto& m : methods) {
            if (m.method == method) return &m;
        }
        return nullptr;
    }
};

// One position in the tree. A wildcard ends the pattern, so it holds an endpoint directly instead
// of a child node. `std::less<>` lets `literals` be searched with a view, without building a
// string.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Endpoint> wildcard;
    std::string wildcard_name;
    std::unique_ptr<Endpoint> endpoint;
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying the tree needs the complete `Node`, which the header only
// declares.
Router::~Router() = default;

// Any group other than `refresh` sets the check used for ordinary protected routes.
void Router::set_token_check(RouteGroup group, Check check) {
    if (group == RouteGroup::refresh) refresh_token_check_ = std::move(check);
    else token_check_ = std::move(check);
}

void Router::add(RouteGroup group, std::string_view method, std::string_view pattern, Handler handler,
                 RouteOptions options) {
    std::string full = is_api_group(group) ? std::string(kApiPrefix) + std::string(pattern) : std::string(pattern);
    if (full.empty() || full.front() != '/') throw std::logic_error("route pattern must start with '/': " + full);
    Node* node = root_.get();
    std::string_view seg_buf[kMaxSegments];
    const std::size_t count = split_segments(full, seg_buf);
    if (count > kMaxSegments) throw std::logic_error("route pattern too deep: " + full);
    const std::vector<std::string_view> segments(seg_buf, seg_buf + count);
    std::unique_ptr<Endpoint>* slot = nullptr;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view seg = segments[i];
        if (!seg.empty() && seg.front() == '*') {
            // A wildcard takes the rest of the path, so a segment after it could never be reached.
            if (i + 1 != segments.size()) throw std::logic_error("wildcard must be the last segment: " + full);
            const std::string name(seg.substr(1));
            if (node->wildcard && node->wildcard_name != name)
                throw std::logic_error("conflicting wildcard names in " + full);
            node->wildcard_name = name;
            slot = &node->wildcard;
            break;
        }
        if (!seg.empty() && seg.front() == ':') {
            const std::string name(seg.substr(1));
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = name;
            } else if (node->param_name != name) {
                // One node has one name for its parameter: "/orders/:id" and
                // "/orders/:order/items" cannot be registered together.
                throw std::logic_error("conflicting parameter names in " + full);
            }
            node = node->param.get();
        } else {
            // An empty segment is a literal too, so "/a" and "/a/" are separate routes.
            auto it = node->literals.find(seg);
            if (it == node->literals.end())
                it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            node = it->second.get();
        }
        // The last segment decides where the endpoint goes; splitting yields at least one segment,
        // so `slot` is set when the loop ends.
        if (i + 1 == segments.size()) slot = &node->endpoint;
    }
    if (!*slot) {
        *slot = std::make_unique<Endpoint>();
        (*slot)->pattern = full;
    }
    // One endpoint takes several methods but each of them once, whichever group registers it.
    if ((*slot)->find(method)) throw std::logic_error("route registered twice: " + std::string(method) + " " + full);
    (*slot)->methods.push_back({std::string(method), group, std::move(handler), std::move(options)});
}

namespace {

// Depth-first: literal, then parameter, then wildcard.
const Router::Endpoint* walk(const Router::Node* node, const std::string_view* segments, std::size_t count,
                             std::size_t i, std::string_view path, Router::Match& match);

}  // namespace

Router::Match Router::find(std::string_view path) const {
    Match match;
    std::string_view segments[kMaxSegments];
    const std::size_t count = split_segments(path, segments);
    // No pattern can be this deep, since `add` refuses it, so the empty match stands for "not
    // found".
    if (count > kMaxSegments) return match;
    match.endpoint = walk(root_.get(), segments, count, 0, path, match);
    return match;
}

namespace {

const Router::Endpoint* walk(const Router::Node* node, const std::string_view* segments, std::size_t count,
                             std::size_t i, std::string_view path, Router::Match& match) {
    // May be null when the path stops at an inner node; the callers above then try their other
    // branches.
    if (i == count) return node->endpoint.get();
    const std::string_view seg = segments[i];
    // A literal that leads nowhere is not final: with "/orders/new" and "/orders/:id/items", the
    // path "/orders/new/items" fails below "new" and then matches with id "new".
    if (auto it = node->literals.find(seg); it != node->literals.end()) {
        if (const auto* e = walk(it->second.get(), segments, count, i + 1, path, match)) return e;
    }
    // A parameter never matches an empty segment, so "/orders/" does not reach "/orders/:id".
    if (node->param && !seg.empty()) {
        match.params.emplace_back(node->param_name, seg);
        if (const auto* e = walk(node->param.get(), segments, count, i + 1, path, match)) return e;
        // Undoes this branch's capture, or a later match would carry a parameter of a path not
        // taken.
        match.params.pop_back();
    }
    if (node->wildcard) {
        // The rest of the path from this segment on, at least one byte.
        const std::size_t offset = static_cast<std::size_t>(seg.data() - path.data());
        const std::string_view rest = path.substr(offset);
        if (!rest.empty()) {
            match.params.emplace_back(node->wildcard_name, rest);
            return node->wildcard.get();
        }
    }
    return nullptr;
}

}  // namespace

// Looks the route up without running any check or handler. When the path or method is unknown, the
// limits keep their defaults and `route` later picks the refusal.
Router::Plan Router::plan(const Request& request) const {
    Plan p;
    p.match = find(request.path);
    if (!p.match.endpoint) return p;
    const Endpoint::MethodRoute* route = p.match.endpoint->find(request.method);
    // A HEAD request borrows the limits of GET here whatever the group; whether GET may serve it
    // is decided in `route`.
    if (!route && request.method == "HEAD") route = p.match.endpoint->find("GET");
    if (route) {
        p.body_limit = route->options.body_limit;
        p.blocking = route->options.blocking;
        // A quick handler matters only for a blocking route.
        p.quick = route->options.blocking && static_cast<bool>(route->options.quick);
    }
    return p;
}

// Lists the registered routes by walking the tree, in tree order rather than order of
// registration. The walker is a `std::function` so that the lambda can call itself.
std::vector<Router::RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    std::function<void(const Node*)> walk = [&](const Node* node) {
        for (const Endpoint* e : {node->endpoint.get(), node->wildcard.get()}) {
            if (!e) continue;
            for (const auto& m : e->methods) out.push_back({m.method, e->pattern, m.group});
        }
        for (const auto& [_, child] : node->literals) walk(child.get());
        if (node->param) walk(node->param.get());
    };
    walk(root_.get());
    return out;
}

Router::Routed Router::route(Request& request, const Match& m, bool quick, Passed passed) const {
    // An unknown path is answered before any guard runs.
    if (!m.endpoint) return Response::empty(404);
    request.matched_pattern = m.endpoint->pattern;

    const Endpoint::MethodRoute* route = m.endpoint->find(request.method);
    // HEAD is served by GET, except where the permission table decides.
    if (!route && request.method == "HEAD") {
        const Endpoint::MethodRoute* get = m.endpoint->find("GET");
        if (get && !is_guarded_group(get->group)) route = get;
    }
    RouteGroup group;
    if (route) {
        group = route->group;
    } else {
        // An unregistered method: routes behind the token checks let the
        // permission check refuse it; the others answer 405.
        group = m.endpoint->methods.front().group;
        // One guarded method is enough to put an unregistered method behind the checks: with a
        // public GET and a protected POST, DELETE is checked as protected.
        for (const auto& mr : m.endpoint->methods) {
            if (is_guarded_group(mr.group)) group = mr.group;
        }
    }

    // Each layer the request has not passed yet, in order. One that cannot
    // tell without waiting sends the request on with the layers it passed.
    const auto stopped_by = [&](const Check& layer, Passed stage) -> std::optional<Routed> {
        // Relies on the order in which the stages of `Passed` are declared: guard, token,
        // permission. A new layer must get its place both there and in the calls below.
        if (passed >= stage) return std::nullopt;
        Verdict verdict = layer(request);
        // Reports the last stage passed, not the one that declined, so the resumed request runs
        // this layer again.
        if (verdict.is_declined()) return Routed(Declined{passed});
        if (verdict.refusal()) return Routed(std::move(*verdict.refusal()));
        passed = stage;
        return std::nullopt;
    };
    // The terminal guard is optional and skips the admin group, unlike the token and permission
    // checks, whose absence refuses the request.
    if (group != RouteGroup::admin && terminal_guard_) {
        if (auto stop = stopped_by(terminal_guard_, Passed::terminal_guard)) return std::move(*stop);
    }
    if (is_guarded_group(group)) {
        const Check& token = group == RouteGroup::refresh ? refresh_token_check_ : token_check_;
        if (!token || !permission_check_) {
            // A guarded route must never be served without its checks.
            return Response::empty(401);
        }
        // The token check comes before the permission check because it is the one that can fill in
        // `request.caller`.
        if (auto stop = stopped_by(token, Passed::token)) return std::move(*stop);
        if (auto stop = stopped_by(permission_check_, Passed::permission)) return std::move(*stop);
    }
    if (!route) {
        // In a guarded group this is reached only when the permission check let the unregistered
        // method through.
        Response r = Response::empty(405);
        std::string allow;
        for (const auto& mr : m.endpoint->methods) {
            if (!allow.empty()) allow += ",";
            allow += mr.method;
            if (mr.method == "GET") allow += ",HEAD";
        }
        r.headers.add("allow", allow);
        return r;
    }
    // A quick attempt may have filled these before it was declined, and the resumed request would
    // otherwise hold them twice.
    request.params.clear();
    for (const auto& [name, raw] : m.params) {
        // Decoded after matching, so an escaped slash does not split a segment: "a%2Fb" matches
        // one parameter and arrives as "a/b".
        auto decoded = percent_decode_path_segment(raw);
        if (!decoded) {
            return Response::text(400, "Invalid URL: Cannot parse `" + std::string(raw) + "` to a `String`");
        }
        request.params.push_back({std::string(name), std::move(*decoded)});
    }
    if (quick) {
        // A route without a quick handler is treated like one whose quick handler gave no answer.
        auto answer = route->options.quick ? route->options.quick(request) : std::nullopt;
        // Every layer of the route's group is behind it.
        if (!answer) return Declined{Passed::permission};
        return std::move(*answer);
    }
    return route->handler(request);
}

Response Router::handle(Request& request) const {
    // Preflights are answered before the lookup, so they pass no guard, and they skip `answer`,
    // which would add the CORS headers a second time.
    if (request.method == "OPTIONS") return preflight();
    return handle(request, plan(request));
}

std::variant<Response, Router::Declined> Router::handle_quick(Request& request, const Plan& plan) const {
    // Declines with no layer passed, so the full run starts from the beginning.
    if (!plan.quick || request.method == "OPTIONS") return Declined{};
    // A named local, so the scope lasts through the whole call to `answer`; an unnamed temporary
    // would end at this line.
    const base::NoWaitScope no_wait;
    return answer(request, plan, true, Passed::none);
}

Response Router::handle(Request& request, const Plan& plan) const { return handle(request, plan, Declined{}); }

Response Router::handle(Request& request, const Plan& plan, Declined resume) const {
    if (request.method == "OPTIONS") return preflight();
    // A thread that may wait is never declined (answer() says so).
    return std::get<Response>(answer(request, plan, false, resume.passed));
}

// Returns `Declined` only when `quick` is set; the full `handle` relies on this when it takes the
// `Response` out of the variant.
Router::Routed Router::answer(Request& request, const Plan& plan, bool quick, Passed passed) const {
    const auto started = std::chrono::steady_clock::now();
    Response response;
    try {
        Routed routed = route(request, plan.match, quick, passed);
        if (const Declined* declined = std::get_if<Declined>(&routed)) {
            // Leaves before logging and CORS headers, so a declined attempt writes no request line
            // and the full run reports the request once.
            if (quick) return *declined;
            // Only a quick answer may be declined: a layer that declines a
            // thread that may wait is a fault.
            log::error(reports_.target, "a layer declined a request that may wait: {} {}",
                       log::untrusted(request.method), log::untrusted(request.path));
            response = Response::text(500, "Service panicked");
        } else {
            response = std::move(std::get<Response>(routed));
        }
    } catch (...) {
        // The exception can be captured only inside this block. Nothing thrown while routing
        // leaves the function, and the client gets a fixed text without the description.
        const std::string description = base::describe_panic(std::current_exception(),
                                                             log::escape_untrusted(request.method) + " " +
                                                                 log::escape_untrusted(request.path));
        base::panic_hook(description);
        log::error(reports_.target, "request handler panicked: {}", description);
        response = Response::text(500, "Service panicked");
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Empty below 500 ms, which means no slow-request report.
    const std::string_view bucket = slow_request_bucket(millis);
    const bool debug = log::enabled(log::Level::debug, reports_.target);
    if (debug || !bucket.empty()) {
        // Built only when something will be logged, so fast requests skip the work.
        const std::string log_path = normalize_log_path(request.path);
        if (debug) {
            log::write(log::Level::debug, reports_.target,
                       fmt::format("{} {} -> {} in {}ms", log::untrusted(request.method), log::untrusted(log_path),
                                   response.status, millis));
        }
        if (!bucket.empty()) {
            // The 2000 ms limit is also the edge between "1-2s" and "2-5s", so each bucket has a
            // single level; move both together.
            const log::Level level = millis < 2000 ? log::Level::info : log::Level::warn;
            std::string text = fmt::format("slow request {} {} -> {} took {}", log::untrusted(request.method),
                                           log::untrusted(log_path), response.status, bucket);
            // The callback gets every slow request with its level, whatever the log settings; the
            // level filter applies only to the log.
            if (reports_.slow_request) {
                reports_.slow_request(text, level);
            } else if (log::enabled(level, reports_.target)) {
                log::write(level, reports_.target, text);
            }
        }
    }
    // Applied to refusals and 500 replies too, so a browser page can read their status.
    add_cors_headers(response);
    return response;
}

void add_cors_headers(Response& response) {
    response.headers.add("access-control-allow-origin", "*");
    // Adds a field instead of setting it, so a Vary that the handler gave, such as one for
    // encoding, is kept beside this one.
    response.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

// Replaces segments that look like identifiers, so requests to one route share one log path:
// "/api/v1/orders/123" becomes "/api/v1/orders/:id". A segment of letters, '-' and '_' is kept
// even where the route has a parameter.
std::string normalize_log_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view seg = path.substr(start, slash - start);
        start = slash + 1;
        // Drops empty segments, so doubled and trailing slashes do not show in the result.
        if (seg.empty()) continue;
        bool plain = true;
        for (char c : seg) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) {
                plain = false;
                break;
            }
        }
        out.push_back('/');
        // The three names listed contain digits but are fixed parts of paths; a new one of that
        // kind must be added here or it is logged as ":id".
        if (plain || seg == "v1" || seg == "gstr1" || seg == "gstr3b") out.append(seg);
        else out.append(":id");
    }
    return out.empty() ? std::string("/") : out;
}

// Lower bounds are inclusive: 999 gives "500ms-1s" and 1000 gives "1-2s". Coarse labels keep the
// texts of similar slow requests identical.
std::string_view slow_request_bucket(std::int64_t millis) {
    if (millis < 500) return {};
    if (millis < 1000) return "500ms-1s";
    if (millis < 2000) return "1-2s";
    if (millis < 5000) return "2-5s";
    if (millis < 10000) return "5-10s";
    return ">10s";
}

}  // namespace plivon::http
