// PIN logins under load: 16 clients sign in with quick code and PIN as fast
// as they can while a probe measures GET /health. bcrypt (cost 12) bounds the
// logins; hashing runs on the blocking pool, so /health must stay fast.
//
// Reports logins per second, and /health latency percentiles before and
// during the load. Run: build/bench_auth

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/password_hash.hpp"
#include "areas/staff/service.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
const std::string kPin = "4321";

struct Latencies {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t samples = 0;
};

Latencies summarize(std::vector<double> ms) {
    Latencies l;
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    l.p50 = at(0.50);
    l.p99 = at(0.99);
    l.max = ms.back();
    l.samples = ms.size();
    return l;
}

// GET /health every `gap` until `stop`, on its own connection.
std::vector<double> probe_health(std::uint16_t port, const std::atomic<bool>& stop, std::chrono::milliseconds gap) {
    plivon::test::HttpClient client(port);
    std::vector<double> ms;
    while (!stop.load()) {
        const auto t0 = Clock::now();
        auto r = client.get("/health");
        const auto t1 = Clock::now();
        if (r.status == 200) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::this_thread::sleep_for(gap);
    }
    return ms;
}

void BM_PinLoginLoad(benchmark::State& state) {
    const auto duration = std::chrono::seconds(state.range(0));
    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    plivon::test::TestServer server(options);
    auto exec = [&](std::string_view sql, auto&&... args) { (void)server.pool().execute(sql, args...); };
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    exec(
        "INSERT INTO roles (id, business_id, name, slug, permissions) VALUES ('r', 'biz', 'Waiter', 'waiter', "
        "'[\"orders:create\"]')");
    const std::string hash = *plivon::access::hash_password(kPin);
    for (int i = 0; i < kClients; ++i) {
        exec(
            "INSERT INTO staff_members (id, business_id, name, staff_code, pin_hash, role_id, outlet_id) VALUES (?, "
            "'biz', 'n', ?, ?, 'r', 'out')",
            "s-" + std::to_string(i), "C" + std::to_string(i), hash);
    }

    for (auto _ : state) {
        // Idle baseline.
        std::atomic<bool> stop{false};
        std::thread idle_probe([&] {
            auto ms = probe_health(server.port(), stop, 5ms);
            state.counters["health_idle_p99_ms"] = summarize(ms).p99;
        });
        std::this_thread::sleep_for(2s);
        stop = true;
        idle_probe.join();

        // Under load.
        stop = false;
        std::atomic<long> logins{0}, failures{0};
        std::vector<double> during;
        std::thread probe([&] { during = probe_health(server.port(), stop, 5ms); });
        std::vector<std::thread> clients;
        const auto started = Clock::now();
        clients.reserve(kClients);
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                plivon::test::HttpClient client(server.port());
                const std::string body = R"({"quick_code":"C)" + std::to_string(i) + R"(","pin":")" + kPin +
                                         R"(","business_id":"biz"})";
                while (!stop.load()) {
                    auto r = client.post_json("/api/v1/auth/pin/login", body);
                    (r.status == 200 ? logins : failures)++;
                }
            });
        }
        std::this_thread::sleep_for(duration);
        stop = true;
        for (auto& c : clients) c.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        probe.join();

        const auto l = summarize(during);
        state.counters["logins_per_s"] = static_cast<double>(logins.load()) / seconds;
        state.counters["login_failures"] = static_cast<double>(failures.load());
        state.counters["health_p50_ms"] = l.p50;
        state.counters["health_p99_ms"] = l.p99;
        state.counters["health_max_ms"] = l.max;
        state.counters["health_samples"] = static_cast<double>(l.samples);
    }
}
BENCHMARK(BM_PinLoginLoad)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// /health while every core is busy spinning: the latency this machine's
// scheduler alone gives when all cores are saturated, the floor for the
// figure measured under login load.
void BM_HealthUnderFullCpu(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.io_threads = 0;
    plivon::test::TestServer server(options);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> spinners;
        spinners.reserve(std::thread::hardware_concurrency());
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
            spinners.emplace_back([&] {
                volatile unsigned long x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
        std::vector<double> ms;
        std::thread probe([&] { ms = probe_health(server.port(), stop, 5ms); });
        std::this_thread::sleep_for(8s);
        stop = true;
        for (auto& t : spinners) t.join();
        probe.join();
        const auto l = summarize(ms);
        state.counters["health_p50_ms"] = l.p50;
        state.counters["health_p99_ms"] = l.p99;
    }
}
BENCHMARK(BM_HealthUnderFullCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One bcrypt verification at cost 12 on one core: the physical bound of a
// login, for the ratio against the measured rate.
void BM_BcryptVerify(benchmark::State& state) {
    const std::string hash = *plivon::access::hash_password(kPin);
    for (auto _ : state) benchmark::DoNotOptimize(plivon::access::verify_password(kPin, hash));
}
BENCHMARK(BM_BcryptVerify)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
