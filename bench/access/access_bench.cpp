// Cost of the access layers: token check, permission check and terminal
// guard on their own, and an authenticated GET of a small protected route
// against GET /health over loopback (same server, same client).
//
//   build-*/bench_access --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/claims.hpp"
#include "access/layers.hpp"
#include "access/route_table.hpp"
#include "access/tokens.hpp"
#include "access/verified_tokens.hpp"
#include "areas/health/routes.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/app_state.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace plivon;
using namespace plivon::http;

// The same value goes into the app state and into the direct calls to sign_token and
// decode_token_with_grace, so a token signed here is checked against the secret it was signed with
// on both paths.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One served router shared by every benchmark of this run.
struct World {
    // Members are destroyed in reverse order: the server goes first and this directory, which
    // holds the database file, last.
    test::TempDir dir;
    runtime::AppStatePtr state = std::make_shared<runtime::AppState>();
    std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
    std::unique_ptr<http::HttpServer> http;
    std::string waiter_token;

    World() {
        state->pool = *db::open_pool(dir.path() / "plivon.db");
        (void)db::run_migrations(state->pool);
        state->jwt_secret = std::string(kSecret);
        access::RouteBinder binder;
        binder.bind("GET", "/health", health::health_status);
        // A small protected route with a one-permission rule.
        binder.bind("GET", "/orders/unbilled-counts",
                    [](http::Request&) { return http::Response::json(200, R"({"counts":{}})"); });
        binder.register_on(*router);
        access::install_access_layers(*router, state);
        http::HttpServer::Options options;
        options.io_threads = 4;
        http = std::make_unique<http::HttpServer>(router, options);
        // Port 0 lets the system pick a free port; the clients read the chosen one from port().
        http->serve(*http::try_bind(http->io_context(), "127.0.0.1", 0));
        // No staff, business or outlet row is inserted for these ids; they exist only in the
        // token.
        access::Claims c = access::new_claims("staff-1", "org-1", "biz-1", std::string("out-1"), "waiter", std::nullopt,
                                              1, state->clock.now());
        waiter_token = *access::sign_token(c, kSecret);
    }
};

World& world() {
    // Built by whichever benchmark thread gets here first while the others wait, since a
    // function-local static is initialised once even under threads.
    static World w;
    return w;
}

void BM_DecodeToken(benchmark::State& s) {
    auto& w = world();
    // Read once, so that the loop times the decoding without a clock read.
    const auto now = w.state->clock.now();
    for (auto _ : s) benchmark::DoNotOptimize(access::decode_token_with_grace(w.waiter_token, kSecret, now));
}
BENCHMARK(BM_DecodeToken);

void BM_TokenLayer(benchmark::State& s) {
    auto& w = world();
    http::Request r;
    r.headers.add("authorization", "Bearer " + w.waiter_token);
    // One store and one request serve the whole loop, so anything the layer leaves in either is
    // still there in the next iteration.
    access::VerifiedTokens kept;
    for (auto _ : s) benchmark::DoNotOptimize(access::token_layer(*w.state, kept, r));
}
BENCHMARK(BM_TokenLayer);

void BM_AuthLayer(benchmark::State& s) {
    auto& w = world();
    http::Request r;
    r.method = "GET";
    r.path = "/api/v1/orders/unbilled-counts";
    // No router runs in this benchmark, so what is known of a request after matching and the token
    // check is filled in by hand: the pattern, equal to the path as it has no parameters, and the
    // caller.
    r.matched_pattern = r.path;
    r.caller = std::make_shared<const access::Claims>(
        access::decode_token_with_grace(w.waiter_token, kSecret, w.state->clock.now()).value());
    for (auto _ : s) benchmark::DoNotOptimize(access::auth_layer(r));
}
BENCHMARK(BM_AuthLayer);

void BM_TerminalGuard(benchmark::State& s) {
    auto& w = world();
    http::Request r;
    r.path = "/api/v1/orders/unbilled-counts";
    for (auto _ : s) benchmark::DoNotOptimize(access::terminal_guard_layer(*w.state, r));
}
// Runs with 1, 2, 4 and 8 threads; each has its own request, and they share the app state.
BENCHMARK(BM_TerminalGuard)->ThreadRange(1, 8);

void http_get(benchmark::State& s, const std::string& target, bool with_token) {
    auto& w = world();
    test::HttpClient client(w.http->port());
    test::HeaderList headers;
    if (with_token) headers.emplace_back("Authorization", "Bearer " + w.waiter_token);
    for (auto _ : s) {
        auto r = client.get(target, headers);
        // The library accepts leaving the loop early only after the run is marked as skipped, so
        // the break must follow SkipWithError.
        if (r.status != 200) {
            s.SkipWithError("unexpected status");
            break;
        }
    }
    s.SetItemsProcessed(s.iterations());
}

void BM_HttpHealth(benchmark::State& s) { http_get(s, "/health", false); }
void BM_HttpAuthenticatedGet(benchmark::State& s) { http_get(s, "/api/v1/orders/unbilled-counts", true); }
// Wall time, because a client thread spends most of a request blocked on the reply, which its CPU
// time would not show.
BENCHMARK(BM_HttpHealth)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_HttpAuthenticatedGet)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
