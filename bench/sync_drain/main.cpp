// bench_sync_drain [operations] [seconds]: drains 100,000 queued operations
// to a fake cloud on 127.0.0.1 with batches of 200, next to the raw figure of
// the same run (the same request bodies posted straight with the HTTP client
// and the same rows deleted straight in SQLite, one transaction per batch);
// then 16 tills on a busy evening (one step every 200 ms each) with and
// without a drain running beside them, and their step p99.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "cloud/http_client.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "sync/payloads.hpp"
#include "sync/push.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::db::DbPool;

constexpr int kBatch = 200;

void queue_categories(DbPool& pool, int first, int count) {
    auto tx = plivon::db::begin_immediate(pool);
    if (!tx) return;
    for (int i = first; i < first + count; ++i) {
        const std::string id = "drain-cat-" + std::to_string(i);
        (void)tx->conn().execute("INSERT OR IGNORE INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", id,
                                 "Cat " + id);
        (void)tx->conn().execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation) VALUES ('category', ?, 'upsert')",
            id);
    }
    (void)tx->commit();
}

std::int64_t queued(DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync").value_or(-1);
}

double drain_all(plivon::runtime::AppState& state) {
    const auto start = Clock::now();
    while (queued(*state.pool) > 0) {
        if (auto r = plivon::sync::drain_push_queue(state); !r) {
            std::fprintf(stderr, "drain failed: %s\n", r.error().c_str());
            break;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same work without the push: payloads read, bodies posted, rows deleted.
double raw_drain(DbPool& pool, const std::string& url, int operations) {
    plivon::cloud::HttpClient client;
    const auto start = Clock::now();
    for (int first = 0; first < operations; first += kBatch) {
        std::vector<plivon::sync::SyncOperation> ops;
        std::vector<std::string> ids;
        {
            auto conn = pool.acquire();
            for (int i = first; i < std::min(operations, first + kBatch); ++i) {
                const std::string id = "drain-cat-" + std::to_string(i);
                auto fetched = plivon::sync::fetch_entity(conn->get(), "category", id);
                auto* payload = std::get_if<nlohmann::json>(&fetched);
                if (!payload) continue;
                ops.push_back({plivon::base::new_uuid_v4(), "create", "category", id, std::move(*payload), "t"});
                ids.push_back(id);
            }
        }
        (void)client.post_json(url + "/api/v1/sync/push", plivon::sync::encode_push_request(ops));
        auto tx = plivon::db::begin_immediate(pool);
        for (const auto& id : ids) {
            (void)tx->conn().execute("DELETE FROM pending_sync WHERE entity_type = 'category' AND entity_id = ?", id);
        }
        (void)tx->commit();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double p99_of_steps(const plivon::bench::TillDayResult& day) {
    std::vector<double> all;
    for (const auto& [name, figures] : day.steps) all.insert(all.end(), figures.ms.begin(), figures.ms.end());
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int operations = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    plivon::test::FakeCloud cloud;
    cloud.on("POST", "/api/v1/sync/push", [](const plivon::test::FakeRequest&) {
        return plivon::test::FakeResponse::json(200, {{"success", true}});
    });
    plivon::test::TestServer::Options options;
    options.cloud_url = cloud.url();
    options.io_threads = 4;
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& pool = server.pool();
    auto& state = *server.state();
    plivon::test::Seed(pool).organization().business({}).outlet({});
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedOutletId, "out-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedBusinessId, "biz-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kCloudAuthToken, "owner-token");

    // 1. The drain alone, and the raw figure.
    queue_categories(pool, 0, operations);
    const double drained = drain_all(state);
    cloud.clear_requests();
    queue_categories(pool, 0, operations);
    const double raw = raw_drain(pool, cloud.url(), operations);
    cloud.clear_requests();
    std::printf(
        "drain of %d operations, batches of %d: %.2f s, %.0f operations/s; raw %.2f s, %.0f operations/s; "
        "ratio %.2f of raw\n",
        operations, kBatch, drained, operations / drained, raw, operations / raw, raw / drained);

    // 2. Sixteen tills with and without a drain beside them.
    const plivon::bench::OutletPrinters printers;
    const auto venue = plivon::bench::seed_venue(pool, printers.ports());
    plivon::bench::TillDayOptions day;
    day.port = server.port();
    day.tills = 16;
    day.duration = std::chrono::milliseconds(seconds * 1000);
    day.login_every_flow = false;
    day.step_gap = std::chrono::milliseconds(200);
    const auto alone = plivon::bench::run_till_day(venue, day);
    (void)drain_all(state);

    queue_categories(pool, 0, operations);
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done.load() && queued(pool) > 0) (void)plivon::sync::drain_push_queue(state);
    });
    const auto beside = plivon::bench::run_till_day(venue, day);
    done = true;
    drainer.join();
    const double p99_alone = p99_of_steps(alone);
    const double p99_beside = p99_of_steps(beside);
    std::printf(
        "16 tills, one step every 200 ms each: step p99 %.1f ms alone, %.1f ms beside the drain (%.2fx); "
        "flows %lld and %lld\n",
        p99_alone, p99_beside, p99_alone > 0 ? p99_beside / p99_alone : 0.0, static_cast<long long>(alone.flows),
        static_cast<long long>(beside.flows));
    return 0;
}
