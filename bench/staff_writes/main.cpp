// Writers on roles and staff under load: 16 clients create, rename and
// delete roles (8) and staff members (8) as fast as they are answered, while
// a probe measures GET /health. A request holds at most one pooled
// connection and database work runs off the I/O threads, so no writer waits
// for more than the transaction ahead of it and /health stays fast.
//
// Reports writes per second (roles, staff, all), failures, and /health
// latency percentiles during the load. Run: build/bench_staff_writes

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/tokens.hpp"
#include "db/pool.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace {

void BM_RoleAndStaffWriters(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    plivon::test::TestServer server(options);
    auto exec = [&](std::string_view sql) { (void)server.pool().execute(sql); };
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    exec(
        "INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r', 'biz', 'Waiter', 'waiter', "
        "'[\"orders:create\"]')");
    const auto claims = plivon::access::new_claims("owner-user", "org", "biz", std::string("out"), "owner",
                                                   std::nullopt, 1, server.clock().now());

    for (auto _ : state) {
        plivon::test::WriteLoadOptions load;
        load.port = server.port();
        load.token = *plivon::access::sign_token(claims, server.state()->jwt_secret);
        load.role_id = "r";
        load.writers = 16;
        load.duration = std::chrono::seconds(state.range(0));
        const auto r = plivon::test::run_write_load(load);

        std::int64_t failures = 0;
        for (const auto& [status, n] : r.failures) failures += n;
        state.counters["role_writes_per_s"] = static_cast<double>(r.role_writes) / r.seconds;
        state.counters["staff_writes_per_s"] = static_cast<double>(r.staff_writes) / r.seconds;
        state.counters["writes_per_s"] = static_cast<double>(r.role_writes + r.staff_writes) / r.seconds;
        state.counters["write_failures"] = static_cast<double>(failures);
        state.counters["health_p50_ms"] = plivon::test::quantile(r.health_ms, 0.50);
        state.counters["health_p99_ms"] = plivon::test::quantile(r.health_ms, 0.99);
        state.counters["health_max_ms"] = plivon::test::quantile(r.health_ms, 1.0);
        state.counters["health_samples"] = static_cast<double>(r.health_ms.size());
        state.counters["health_failures"] = static_cast<double>(r.health_failures);
    }
}
BENCHMARK(BM_RoleAndStaffWriters)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
