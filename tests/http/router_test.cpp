/*
 * Requests are driven through http::Router, mostly over a loopback HttpServer and in some tests by
 * calling handle directly. The handlers echo the matched route and its parameters, so a body shows
 * which route was chosen. Before a protected handler runs, a request passes the terminal guard,
 * then the token check, then the permission check, and the tests tell these layers apart by status
 * code and by counters. Flags and counters shared with server threads are atomic. The later tests
 * cover log paths, slow-request reports and the assembled test server.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/no_wait.hpp"
#include "base/panic.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/sample_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "telemetry/log_event.hpp"
#include "telemetry/panic_file.hpp"

namespace plivon::http {
namespace {

using test::HttpClient;
using namespace sample;

// The answer is the route name followed by its parameters in order: /items/42 on the route named
// item gives "item|id=42". The name is captured by copy because the handler outlives this call.
http::Handler echo(const std::string& name) {
    return [name](http::Request& r) {
        std::string body = name;
        for (const auto& p : r.params) body += "|" + p.name + "=" + p.value;
        return http::Response::text(200, body);
    };
}

// A router with a few routes of each group, served on loopback.
class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        router_ = std::make_shared<http::Router>();
        // Patterns of the public and protected groups are given without their /api/v1 prefix,
        // which requests must carry. Those of the outer and admin groups are served as written.
        router_->add(http::RouteGroup::public_api, "GET", "/items/:id", echo("item"));
        // This is registered after /items/:id on purpose of coverage: the literal must win by its
        // kind and not by its place in the order.
        router_->add(http::RouteGroup::public_api, "GET", "/items/availability", echo("availability"));
        router_->add(http::RouteGroup::public_api, "GET", "/items/:id/variants", echo("variants"));
        router_->add(http::RouteGroup::public_api, "GET", "/items/availability/summary", echo("summary"));
        // read_json_body gives either the parsed value or a finished refusal, which is passed on
        // as it is. The reply is cut to 16 characters so that a long reason is not sent back
        // whole.
        router_->add(http::RouteGroup::public_api, "POST", "/echo", [](http::Request& r) {
            auto body = http::read_json_body<VoidBillRequest>(r);
            if (!body) return body.error();
            return http::Response::text(200, body->reason.substr(0, 16));
        });
        // An oversized body does not stop the request before the handler. It arrives as a flag, so
        // a handler that reads r.body directly has to check the flag itself to answer 413.
        router_->add(http::RouteGroup::public_api, "POST", "/count", [](http::Request& r) {
            if (r.body_too_large) return http::body_too_large_refusal();
            return http::Response::text(200, std::to_string(r.body.size()));
        });
        router_->add(
            http::RouteGroup::protected_api, "POST", "/images/:entity_type/:entity_id",
            [](http::Request& r) {
                if (r.body_too_large) return http::body_too_large_refusal();
                return http::Response::text(200, std::to_string(r.body.size()));
            },
            http::RouteOptions{http::kImageBodyLimit, false});
        router_->add(http::RouteGroup::protected_api, "GET", "/orders/:id", echo("order"));
        // The return type is spelled out because the lambda only throws; otherwise it would be
        // deduced as void and would not fit a handler.
        router_->add(http::RouteGroup::public_api, "GET", "/boom",
                     [](http::Request&) -> Response { throw std::runtime_error("kaboom"); });
        router_->add(http::RouteGroup::outer, "GET", "/images/*path", echo("image"));
        // The root with and without a slash and the files below it are three patterns, because a
        // catch-all needs at least one character to match.
        router_->add(http::RouteGroup::admin, "GET", "/admin", echo("admin-root"));
        router_->add(http::RouteGroup::admin, "GET", "/admin/", echo("admin-slash"));
        router_->add(http::RouteGroup::admin, "GET", "/admin/*path", echo("admin-file"));
        // The call is counted before the decision, so the counter shows that the guard was reached
        // even when it lets the request pass. The guard captures this and must not run after the
        // fixture is gone.
        router_->set_terminal_guard([this](http::Request& r) -> std::optional<http::Response> {
            ++guard_calls_;
            if (deauthorized_ && r.path.starts_with("/api/v1") && !r.path.starts_with("/api/v1/health"))
                return http::Response::json(403, R"({"error":"COUNTER_DEVICE_MISMATCH"})");
            return std::nullopt;
        });
        router_->set_token_check(http::RouteGroup::protected_api,
                                 [](http::Request& r) -> std::optional<http::Response> {
                                     auto auth = r.headers.get("authorization");
                                     if (!auth || *auth != "Bearer good") return http::Response::empty(401);
                                     return std::nullopt;
                                 });
        // The rules look at the matched pattern with its prefix, not at the path, so one rule
        // covers all order ids. The method is the one the client sent: a HEAD served by a GET
        // route finds no rule here and gets 403.
        router_->set_permission_check([](http::Request& r) -> std::optional<http::Response> {
            // Only the registered (method, pattern) pairs have rules here.
            if ((r.method == "GET" && r.matched_pattern == "/api/v1/orders/:id") ||
                (r.method == "POST" && r.matched_pattern == "/api/v1/images/:entity_type/:entity_id"))
                return std::nullopt;
            return http::Response::json(403, R"({"error":"Insufficient permissions"})");
        });
        http::HttpServer::Options options;
        options.io_threads = 2;
        http_ = std::make_unique<http::HttpServer>(router_, options);
        // Port 0 lets the system pick a free port, so tests can run side by side. client() asks
        // the server which port it got.
        auto bound = http::try_bind(http_->io_context(), "127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        http_->serve(std::move(*bound));
    }
    // The server stops while the fixture's members still exist, since its threads use them through
    // the guard. GoogleTest runs this even after a failed assertion in SetUp, and http_ is already
    // set by the time binding can fail.
    void TearDown() override { http_->stop(); }

    HttpClient client() { return HttpClient(http_->port()); }

    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::HttpServer> http_;
    // Written on the server's threads and read by the test, hence atomic.
    std::atomic<int> guard_calls_{0};
    std::atomic<bool> deauthorized_{false};
};

TEST_F(RouterFixture, LiteralSegmentsWinOverParameters) {
    auto c = client();
    EXPECT_EQ(c.get("/api/v1/items/availability").body, "availability");
    EXPECT_EQ(c.get("/api/v1/items/42").body, "item|id=42");
    EXPECT_EQ(c.get("/api/v1/items/availability/summary").body, "summary");
    // The literal branch has no "variants": the parameter branch is tried.
    EXPECT_EQ(c.get("/api/v1/items/availability/variants").body, "variants|id=availability");
    // Parameters reach the handler decoded, so %20 arrives as a space. The catch-all below keeps
    // its slashes and takes the rest of the path as one value.
    EXPECT_EQ(c.get("/api/v1/items/a%20b").body, "item|id=a b");
    EXPECT_EQ(c.get("/images/a/b/c.jpg").body, "image|path=a/b/c.jpg");
}

// No slash is added, dropped or merged and case counts, so each near miss is a 404 with an empty
// body. The CORS header is there even so, which lets a browser page read the status.
TEST_F(RouterFixture, PathsMatchExactly) {
    auto c = client();
    for (const char* path : {"/api/v1/items/", "/api/v1", "/api/v1/", "/", "/images/", "/nothing", "/API/v1/items/1",
                             "/api/v1//items/1"}) {
        auto r = c.get(path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body, "") << path;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << path;
    }
    EXPECT_EQ(c.get("/admin").body, "admin-root");
    EXPECT_EQ(c.get("/admin/").body, "admin-slash");
    EXPECT_EQ(c.get("/admin/assets/x.js").body, "admin-file|path=assets/x.js");
}

// HEAD appears in Allow although it was never registered, because a GET route serves it too.
TEST_F(RouterFixture, UnregisteredMethods) {
    auto c = client();
    auto r = c.request("DELETE", "/api/v1/items/1");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_EQ(c.request("POST", "/admin").status, 405u);
    // Behind the token checks the permission check refuses instead.
    EXPECT_EQ(c.request("PATCH", "/api/v1/orders/1").status, 401u);
    // With a good token the request gets as far as the permission check, which has no rule for
    // PATCH on this pattern. The answer is therefore 403 and not the 405 a public route gives.
    EXPECT_EQ(c.request("PATCH", "/api/v1/orders/1", "", {{"Authorization", "Bearer good"}}).status, 403u);
    EXPECT_EQ(c.request("GET", "/api/v1/orders/1", "", {{"Authorization", "Bearer good"}}).body, "order|id=1");
}

TEST_F(RouterFixture, HeadIsServedByGetWithoutABody) {
    auto c = client();
    auto r = c.request("HEAD", "/api/v1/items/77");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    // The length is that of the body GET would send, here 10 for "item|id=77", although no body
    // follows.
    EXPECT_EQ(r.header("content-length"), std::to_string(std::string("item|id=77").size()));
    // The permission table has no HEAD entries.
    EXPECT_EQ(c.request("HEAD", "/api/v1/orders/1", "", {{"Authorization", "Bearer good"}}).status, 403u);
    // The connection is still usable after a HEAD answer.
    EXPECT_EQ(c.get("/api/v1/items/1").body, "item|id=1");
}

// The answer is the same for a protected route, an unknown path and an admin file. The guard
// counter staying at zero shows that a preflight is answered before the layers.
TEST_F(RouterFixture, PreflightAnswersEveryPathWithoutReachingRoutes) {
    auto c = client();
    for (const char* path : {"/api/v1/orders/1", "/nowhere", "/admin/x"}) {
        auto r = c.request("OPTIONS", path, "",
                           {{"Origin", "http://till.local"}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("access-control-allow-methods"), "*");
        EXPECT_EQ(r.header("access-control-allow-headers"), "*");
        EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_FALSE(r.header("access-control-allow-credentials"));
    }
    EXPECT_EQ(guard_calls_.load(), 0);
    auto normal = c.get("/api/v1/items/1", {{"Origin", "http://x"}});
    EXPECT_EQ(normal.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(normal.header("access-control-allow-credentials"));
}

TEST_F(RouterFixture, TerminalGuardSkipsAdminFilesAndUnmatchedPaths) {
    deauthorized_ = true;
    auto c = client();
    EXPECT_EQ(c.get("/api/v1/items/1").status, 403u);
    // The guard comes before the token check.
    EXPECT_EQ(c.request("PATCH", "/api/v1/orders/1").status, 403u);
    EXPECT_EQ(c.get("/admin/").status, 200u);
    // The requests above have already moved the counter, so the test compares with this snapshot
    // and not with zero.
    const int before = guard_calls_.load();
    EXPECT_EQ(c.get("/api/v1/none").status, 404u);
    EXPECT_EQ(guard_calls_.load(), before);
}

TEST_F(RouterFixture, BodyLimitsPerRoute) {
    auto c = client();
    // The limit is inclusive: a body of exactly this size is counted and one more byte gives 413.
    // The image route is tested the same way against its own larger limit.
    const std::string two_mib(http::kDefaultBodyLimit, 'x');
    EXPECT_EQ(c.request("POST", "/api/v1/count", two_mib).body, std::to_string(http::kDefaultBodyLimit));
    auto over = c.request("POST", "/api/v1/count", two_mib + "x");
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    const std::string ten_mib(http::kImageBodyLimit, 'y');
    const test::HeaderList auth = {{"Authorization", "Bearer good"}};
    EXPECT_EQ(c.request("POST", "/api/v1/images/item/i1", ten_mib, auth).body, std::to_string(http::kImageBodyLimit));
    EXPECT_EQ(c.request("POST", "/api/v1/images/item/i1", ten_mib + "y", auth).status, 413u);
    // Without a token the oversized body is refused for the token first.
    EXPECT_EQ(c.request("POST", "/api/v1/images/item/i1", ten_mib + "y").status, 401u);

    // A JSON route reads the body through the JSON reader.
    std::string big_json = R"({"reason":")" + std::string(kDefaultBodyLimit, 'r') + R"("})";
    // The reason alone fills the limit, and the 13 bytes of JSON around it push the body over. The
    // refusal comes from read_json_body, as this handler does not look at the flag.
    auto refused = c.post_json("/api/v1/echo", big_json);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(c.post_json("/api/v1/echo", R"({"reason":"ok"})").body, "ok");
}

// A chunked request announces no total length, so the limit has to be applied while the chunks
// arrive.
TEST_F(RouterFixture, ChunkedBodiesAreLimitedToo) {
    auto c = client();
    std::string chunk(std::size_t{1024} * 1024, 'z');
    std::ostringstream raw;
    raw << "POST /api/v1/count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hex, as the encoding demands: 1048576 goes out as 100000. Three
    // chunks of 1 MiB together exceed the default limit although each one is below it.
    for (int i = 0; i < 3; ++i) raw << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    raw << "0\r\n\r\n";
    const std::string answer = c.raw(raw.str());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 60);
}

// %ZZ is not an escape and %FF decodes to a byte that is not valid UTF-8, so both are refused.
// %C3%A9 is a valid two-byte character and passes.
TEST_F(RouterFixture, ABrokenEscapeInAParameterIsRefused) {
    auto c = client();
    auto r = c.get("/api/v1/items/%ZZ");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(c.get("/api/v1/items/%FF").status, 400u);
    EXPECT_EQ(c.get("/api/v1/items/%C3%A9").body, "item|id=\xC3\xA9");
}

TEST_F(RouterFixture, APanickingHandlerAnswers500AndTheServerGoesOn) {
    test::TempDir appdata;
    // APPDATA must point at the temporary directory before the handler throws, because the panic
    // file is looked for below it. Locals are destroyed in reverse order, so this object goes
    // before the directory does.
    test::ScopedEnv env("APPDATA", appdata.path().c_str());
    log::Capture capture;
    base::set_panic_sink(&telemetry::record_panic);
    auto c = client();
    auto r = c.get("/api/v1/boom");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "Service panicked");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(capture.contains("PANIC: "));
    EXPECT_TRUE(capture.contains("kaboom"));
    std::ifstream panic_file(appdata.path() / "Plivon Server" / "logs" / "panic-pending.txt");
    std::string line;
    ASSERT_TRUE(std::getline(panic_file, line));
    // The doubled backslash means a literal backslash and n in the file: the line break in the
    // message is escaped, so one panic stays on one line and a single getline reads it.
    EXPECT_NE(line.find("\tpanicked at GET /api/v1/boom:\\nkaboom"), std::string::npos) << line;
    // Same connection, next request.
    EXPECT_EQ(c.get("/api/v1/items/1").status, 200u);
}

// The requests go out as raw bytes because they break the protocol: a request line that does not
// parse gives 400, a header of 70000 bytes gives 431, and the last one promises 100 bytes but
// sends 3.
TEST_F(RouterFixture, MalformedRequestsNeverReachHandlers) {
    auto c = client();
    EXPECT_TRUE(c.raw("GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400"));
    const std::string huge_header = "GET /api/v1/items/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') +
                                    "\r\n\r\n";
    EXPECT_TRUE(c.raw(huge_header).starts_with("HTTP/1.1 431"));
    // A client that hangs up mid-body does not disturb the next one.
    c.raw("POST /api/v1/count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 200);
    EXPECT_EQ(c.get("/api/v1/items/1").status, 200u);
}

TEST(Router, DuplicateRegistrationIsAProgrammingError) {
    http::Router r;
    r.add(http::RouteGroup::public_api, "GET", "/a/:id", echo("x"));
    EXPECT_THROW(r.add(http::RouteGroup::public_api, "GET", "/a/:id", echo("y")), std::logic_error);
    // PUT is a new method for this path, yet the call throws: the parameter at one position must
    // keep the same name across routes, and :other differs from :id.
    EXPECT_THROW(r.add(http::RouteGroup::public_api, "PUT", "/a/:other", echo("y")), std::logic_error);
}

// A group without its token check refuses with 401 instead of serving, so forgetting to set the
// check cannot expose the route.
TEST(Router, ProtectedRoutesWithoutChecksAreNeverServed) {
    http::Router r;
    r.add(http::RouteGroup::protected_api, "GET", "/secret", echo("secret"));
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/secret";
    EXPECT_EQ(r.handle(req).status, 401u);
}

// A blocking route's quick answer is tried first, on the I/O thread, behind
// the same layers and with nothing allowed to wait; what it (or a layer)
// declines goes to the blocking pool and the handler, through the layers it
// had not passed yet.
TEST(Router, AQuickAnswerComesFirstAndWhatItDeclinesGoesToTheHandler) {
    std::atomic<int> handled{0};
    // This starts as true, the opposite of what is expected, so the later false can come only from
    // the quick answer having run.
    std::atomic<bool> quick_could_wait{true};
    std::atomic<bool> answer_quickly{true};
    std::atomic<bool> guard_declines{false};
    std::atomic<int> guard_runs{0};
    std::atomic<int> token_runs{0};
    std::atomic<int> permission_runs{0};
    auto router = std::make_shared<http::Router>();
    http::RouteOptions blocking;
    // With blocking set, the handler runs on the blocking pool, while quick is tried on the I/O
    // thread, where must_not_wait() is true.
    blocking.blocking = true;
    blocking.quick = [&](http::Request&) -> std::optional<http::Response> {
        quick_could_wait = !base::must_not_wait();
        if (!answer_quickly) return std::nullopt;
        return http::Response::text(200, "quick");
    };
    router->add(
        http::RouteGroup::protected_api, "GET", "/menu",
        [&](http::Request&) {
            ++handled;
            return http::Response::text(200, base::must_not_wait() ? "handler could not wait" : "handler");
        },
        blocking);
    // A verdict has three outcomes: a response ends the request, nullopt lets it pass, and
    // declined() asks for another try where waiting is allowed. This guard declines just on the
    // thread that must not wait, so its second run passes.
    router->set_terminal_guard([&](http::Request&) -> http::Verdict {
        ++guard_runs;
        if (guard_declines && base::must_not_wait()) return http::Verdict::declined();
        return std::nullopt;
    });
    router->set_token_check(http::RouteGroup::protected_api, [&](http::Request& r) -> http::Verdict {
        ++token_runs;
        auto auth = r.headers.get("authorization");
        if (!auth || *auth != "Bearer good") return http::Response::empty(401);
        return std::nullopt;
    });
    router->set_permission_check([&](http::Request&) -> http::Verdict {
        ++permission_runs;
        return std::nullopt;
    });
    // Reading also resets the three counters, so each check sees the runs since the previous call,
    // in the order guard, token, permission.
    const auto runs = [&] {
        return std::array<int, 3>{guard_runs.exchange(0), token_runs.exchange(0), permission_runs.exchange(0)};
    };
    http::HttpServer::Options options;
    options.io_threads = 1;
    http::HttpServer server(router, options);
    auto bound = http::try_bind(server.io_context(), "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    server.serve(std::move(*bound));
    HttpClient c(server.port());
    const test::HeaderList token = {{"Authorization", "Bearer good"}};

    auto r = c.get("/api/v1/menu", token);
    EXPECT_EQ(r.body, "quick");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(quick_could_wait.load());
    EXPECT_EQ(handled, 0);
    // The layers come first for the quick answer too.
    EXPECT_EQ(c.get("/api/v1/menu").status, 401u);
    EXPECT_EQ(handled, 0);

    // Declined by the quick answer: the handler follows without the layers
    // again.
    answer_quickly = false;
    (void)runs();
    // The body proves two things, that the handler ran and that it was allowed to wait; otherwise
    // it would read "handler could not wait".
    EXPECT_EQ(c.get("/api/v1/menu", token).body, "handler");
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(runs(), (std::array<int, 3>{1, 1, 1}));
    // Declined by the guard: it is asked again where it may wait, and the
    // layers behind it run once.
    answer_quickly = true;
    guard_declines = true;
    // The quick answer would be ready to reply here, but the guard declines before it is reached.
    // It is not tried again on the blocking pool, so the handler answers.
    EXPECT_EQ(c.get("/api/v1/menu", token).body, "handler");
    EXPECT_EQ(handled, 2);
    // The guard ran twice, once declining and once passing. The token and permission checks had
    // not been reached the first time, so they ran once.
    EXPECT_EQ(runs(), (std::array<int, 3>{2, 1, 1}));
    server.stop();
}

// Only a thread that must not wait may be declined: a layer that declines
// where the request may wait is a fault, answered 500 and logged.
TEST(Router, ALayerThatDeclinesWhereTheRequestMayWaitIsAFault) {
    http::Router r;
    r.add(http::RouteGroup::public_api, "GET", "/menu",
          [](http::Request&) { return http::Response::text(200, "menu"); });
    r.set_terminal_guard([](http::Request&) { return http::Verdict::declined(); });
    log::Capture capture;
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/menu";
    // handle is called on the test's own thread, which may wait, so there is no second place to
    // send a declined request.
    const http::Response answer = r.handle(req);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "Service panicked");
    EXPECT_TRUE(capture.contains("a layer declined a request that may wait: GET /api/v1/menu"));
}

// Digits alone do not make a segment an id: v1 and gstr1 stay, while v2, 12 and index.js become
// :id. Empty segments vanish, so "//a//b_c-D//" becomes "/a/b_c-D", and an empty path becomes "/".
TEST(Router, LogPathNormalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/orders/0b6f1c1e-8f7a-4f2b-9c1d-2a3b4c5d6e7f/items/12", "/api/v1/orders/:id/items/:id"},
        {"/api/v1/reports/gst/gstr1", "/api/v1/reports/gst/gstr1"},
        {"/admin/assets/index.js", "/admin/assets/:id"},
        {"/", "/"},
        {"", "/"},
        {"//a//b_c-D//", "/a/b_c-D"},
        {"/api/v2/x%20y", "/api/:id/:id"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(http::normalize_log_path(path), expected) << path;
}

// Each bucket includes its lower bound and excludes its upper one: 999 is still "500ms-1s" and
// 1000 is already "1-2s". Below 500 the name is empty, and exactly 10000 counts as ">10s".
TEST(Router, SlowRequestBuckets) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, ""},        {499, ""},      {500, "500ms-1s"}, {999, "500ms-1s"}, {1000, "1-2s"},  {1999, "1-2s"},
        {2000, "2-5s"}, {4999, "2-5s"}, {5000, "5-10s"},   {9999, "5-10s"},   {10000, ">10s"}, {99999, ">10s"},
    };
    for (const auto& [ms, bucket] : cases) EXPECT_EQ(http::slow_request_bucket(ms), bucket) << ms;
}

TEST(Router, SlowRequestsAreLoggedWithTheirStatus) {
    http::Router r;
    r.add(http::RouteGroup::public_api, "GET", "/slow/:id", [](http::Request&) {
        // Just past the 500 ms bound, which leaves about 480 ms for a busy machine before the
        // request would fall into the next bucket.
        std::this_thread::sleep_for(std::chrono::milliseconds(520));
        return http::Response::json(403, R"({"error":"Insufficient permissions"})");
    });
    // As the application wires it: slow requests go to the device-log capture.
    r.set_reports({.target = "plivon_server_lib::server::middleware",
                   .slow_request = [](const std::string& text, log::Level level) {
                       telemetry::log_event(text, static_cast<int>(level));
                   }});
    log::Capture capture;
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/slow/123";
    EXPECT_EQ(r.handle(req).status, 403u);
    bool found = false;
    // The whole message is compared, so the id 123 must have become :id and the time must be a
    // bucket. The target is that of telemetry and not the one given to set_reports, which shows
    // that the line came through the callback.
    for (const auto& line : capture.lines()) {
        if (line.message == "slow request GET /api/v1/slow/:id -> 403 took 500ms-1s") {
            found = true;
            EXPECT_EQ(line.level, log::Level::info);
            EXPECT_EQ(line.target, "plivon_server_lib::telemetry");
        }
    }
    // Without this flag the test would pass when no such line was logged, since the checks inside
    // the loop would not run.
    EXPECT_TRUE(found);
    // A second line reports the same request with its measured time. The time varies, so just the
    // text before it is checked.
    EXPECT_TRUE(capture.contains("GET /api/v1/slow/:id -> 403 in "));
}

TEST(Server, HealthAnswersOnBothPathsWithoutAToken) {
    test::TestServer server;
    auto c = server.client();
    for (const char* path : {"/health", "/api/v1/health"}) {
        auto r = c.get(path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // The path exists but serves no POST, so the answer is 405 and not 404.
    EXPECT_EQ(c.request("POST", "/health").status, 405u);
}

// Each thread has its own client and only counts successes, so the total of 16 * 50 = 800 is
// checked once after all threads have joined. The counter and server are captured by reference,
// which is why joining comes first.
TEST(Server, ManyConcurrentKeepAliveClients) {
    test::TestServer server;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    threads.reserve(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            auto c = server.client();
            for (int i = 0; i < 50; ++i) {
                if (c.get("/health").status == 200) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 16 * 50);
}

}  // namespace
}  // namespace plivon::http
