// Tills taking orders: 16 and 64 clients (and, for the latency of one
// request alone, a single one) each create an order of 3 lines (two with add-ons) and
// then add a kitchen round of 2 lines, as fast as the server answers, for 10 s, while a probe measures GET /health on its own
// connection. In the same run, the same rows are written straight into
// SQLite, one immediate transaction per order (the order with its daily
// number, 5 lines, 3 add-ons and the sync rows), from one thread: the
// ceiling that the HTTP path is measured against.
//
// Reports orders per second (HTTP and raw), their ratio, p50/p99 of each
// request kind, failures, and /health p50/p99 during the load.
// Run: build/bench_orders

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/tokens.hpp"
#include "base/ids.hpp"
#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::test::quantile;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::string kCreateBody =
    R"({"table_id":null,"guest_count":2,"items":[)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":2,"unit_price":40,"batch_number":1,)"
    R"("addons":[{"addon_id":"ad-1","addon_name":"Ginger","price":5},{"addon_id":"ad-2","addon_name":"Honey","price":10}]},)"
    R"({"item_id":"it-2","item_name":"Paneer Roll","quantity":1,"unit_price":120,"batch_number":1,)"
    R"("addons":[{"addon_id":"ad-3","addon_name":"Cheese","price":25}]},)"
    R"({"item_id":"it-3","item_name":"Lime Soda","quantity":1,"unit_price":60,"batch_number":1}]})";

const std::string kRoundBody =
    R"({"items":[{"item_id":"it-4","item_name":"Samosa","quantity":2,"unit_price":25,"batch_number":2},)"
    R"({"item_id":"it-1","item_name":"Masala Tea","quantity":1,"unit_price":40,"batch_number":2}]})";

struct TillFigures {
    std::vector<double> create_ms;
    std::vector<double> round_ms;
    std::map<unsigned, std::int64_t> failures;
    std::string failure_body;
};

std::optional<std::string> order_id_of(const std::string& body) {
    // The reply starts with the order's id: {"id":"...",...}
    const std::string key = R"("id":")";
    const auto at = body.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = body.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return body.substr(start, end - start);
}

void seed(plivon::test::TestServer& server) {
    auto exec = [&](std::string_view sql) { (void)server.pool().execute(sql); };
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    exec(
        "INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES "
        "('it-1', 'biz', 'Masala Tea', 5, 0), ('it-2', 'biz', 'Paneer Roll', 5, 1), "
        "('it-3', 'biz', 'Lime Soda', 12, 0), ('it-4', 'biz', 'Samosa', 5, 0)");
}

// One immediate transaction per order: what the HTTP path writes for a
// create and a round, without HTTP, JSON, access checks or read-backs.
double raw_orders_per_second(plivon::db::DbPool& pool, std::chrono::seconds duration) {
    auto conn = pool.acquire();
    if (!conn) return 0;
    auto& c = **conn;
    std::int64_t orders = 0;
    const auto start = Clock::now();
    const auto stop = start + duration;
    const std::string now = "2026-12-17T12:00:00.000+00:00";
    while (Clock::now() < stop) {
        // The server's writers queue on the pool's writer lock; so does this
        // one, which also lets the pool's checkpoints catch up as they do
        // between requests.
        std::unique_lock writer(pool.writer_lock());
        if (!c.execute("BEGIN IMMEDIATE")) break;
        const auto number = c.query_scalar<std::int64_t>(
            "INSERT INTO order_daily_counters (business_id, outlet_id, date, counter) VALUES ('biz', 'out', "
            "'2026-12-18', 1) ON CONFLICT(business_id, outlet_id, date) DO UPDATE SET counter = counter + 1 "
            "RETURNING counter");
        const std::string order_id = plivon::base::new_uuid_v4();
        (void)c.execute(
            "INSERT INTO orders (id, business_id, outlet_id, table_id, customer_id, session_id, order_number, "
            "status, business_date, created_by_member_biz_id, guest_count, created_at, updated_at) "
            "VALUES (?, 'biz', 'out', NULL, NULL, NULL, ?, 'pending', '2026-12-18', 'owner', 2, ?, ?)",
            order_id, "20261218-" + std::to_string(number ? *number : 0), now, now);
        struct Line {
            const char* item;
            const char* name;
            double qty;
            double price;
            int addons;
            int batch;
        };
        for (const Line& l : {Line{"it-1", "Masala Tea", 2, 40, 2, 1}, Line{"it-2", "Paneer Roll", 1, 120, 1, 1},
                              Line{"it-3", "Lime Soda", 1, 60, 0, 1}, Line{"it-4", "Samosa", 2, 25, 0, 2},
                              Line{"it-1", "Masala Tea", 1, 40, 0, 2}}) {
            const std::string line_id = plivon::base::new_uuid_v4();
            (void)c.execute(
                "INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, variant_name, "
                "quantity, original_quantity, unit, unit_price, unit_mrp, item_total, tax_rate, tax_inclusive, "
                "hsn_code, notes, batch_number, created_at, updated_at) "
                "VALUES (?, 'biz', ?, ?, NULL, ?, NULL, ?, ?, 'pcs', ?, NULL, ?, 5, 0, NULL, NULL, ?, ?, ?)",
                line_id, order_id, l.item, l.name, l.qty, l.qty, l.price, l.qty * l.price, l.batch, now, now);
            for (int a = 0; a < l.addons; ++a) {
                (void)c.execute(
                    "INSERT INTO order_item_addons (id, business_id, order_item_id, addon_id, addon_name, price, "
                    "created_at, updated_at) VALUES (?, 'biz', ?, 'ad-1', 'Ginger', 5, ?, ?)",
                    plivon::base::new_uuid_v4(), line_id, now, now);
            }
        }
        (void)c.execute(
            "UPDATE orders SET subtotal = 415, total_tax_amount = 20.75, total_amount = 435.75, updated_at = ? "
            "WHERE id = ?",
            now, order_id);
        (void)c.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES ('order', ?, 'upsert', ?)",
            order_id, now);
        if (!c.execute("COMMIT")) break;
        writer.unlock();
        ++orders;
    }
    return static_cast<double>(orders) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TillsTakingOrders(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    seed(server);
    const auto claims = plivon::access::new_claims("owner", "org", "biz", std::string("out"), "owner", std::nullopt, 1,
                                                   server.clock().now());
    const std::string token = *plivon::access::sign_token(claims, server.state()->jwt_secret);

    for (auto _ : state) {
        const auto duration = std::chrono::seconds(state.range(0));
        const int tills_n = static_cast<int>(state.range(1));
        std::vector<TillFigures> figures(static_cast<std::size_t>(tills_n));
        std::atomic<bool> done{false};
        std::vector<double> health_ms;
        std::int64_t health_failures = 0;

        std::thread probe([&] {
            plivon::test::HttpClient client(server.port());
            while (!done.load()) {
                const auto start = Clock::now();
                const auto r = client.get("/health");
                if (r.status == 200) {
                    health_ms.push_back(ms_since(start));
                } else {
                    ++health_failures;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        const auto started = Clock::now();
        std::vector<std::thread> tills;
        tills.reserve(static_cast<std::size_t>(tills_n));
        for (int t = 0; t < tills_n; ++t) {
            tills.emplace_back([&, t] {
                TillFigures& f = figures[static_cast<std::size_t>(t)];
                plivon::test::HttpClient client(server.port());
                client.set_bearer(token);
                while (Clock::now() - started < duration) {
                    auto start = Clock::now();
                    const auto created = client.post_json("/api/v1/orders", kCreateBody);
                    if (created.status != 201) {
                        ++f.failures[created.status];
                        f.failure_body = created.body;
                        continue;
                    }
                    f.create_ms.push_back(ms_since(start));
                    const auto id = order_id_of(created.body);
                    if (!id) {
                        ++f.failures[0];
                        continue;
                    }
                    start = Clock::now();
                    const auto round = client.post_json("/api/v1/orders/" + *id + "/items", kRoundBody);
                    if (round.status != 200) {
                        ++f.failures[round.status];
                        f.failure_body = round.body;
                        continue;
                    }
                    f.round_ms.push_back(ms_since(start));
                }
            });
        }
        for (auto& t : tills) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        done = true;
        probe.join();

        std::vector<double> create_ms;
        std::vector<double> round_ms;
        std::int64_t failures = 0;
        for (const auto& f : figures) {
            create_ms.insert(create_ms.end(), f.create_ms.begin(), f.create_ms.end());
            round_ms.insert(round_ms.end(), f.round_ms.begin(), f.round_ms.end());
            for (const auto& [status, n] : f.failures) failures += n;
            if (!f.failure_body.empty()) state.SetLabel(f.failure_body.substr(0, 120));
        }
        const double http_rate = static_cast<double>(round_ms.size()) / seconds;
#ifdef PLIVON_PROFILE_WRITER
        std::printf("%d till%s: %s\n", tills_n, tills_n == 1 ? "" : "s",
                    server.pool().writer().profile_report().c_str());
#endif
        const double raw_rate = raw_orders_per_second(server.pool(), duration);

        state.counters["orders_per_s"] = http_rate;
        state.counters["raw_orders_per_s"] = raw_rate;
        state.counters["ratio_to_raw"] = raw_rate > 0 ? http_rate / raw_rate : 0;
        state.counters["create_p50_ms"] = quantile(create_ms, 0.50);
        state.counters["create_p99_ms"] = quantile(create_ms, 0.99);
        state.counters["round_p50_ms"] = quantile(round_ms, 0.50);
        state.counters["round_p99_ms"] = quantile(round_ms, 0.99);
        state.counters["failures"] = static_cast<double>(failures);
        state.counters["health_p50_ms"] = quantile(health_ms, 0.50);
        state.counters["health_p99_ms"] = quantile(health_ms, 0.99);
        state.counters["health_failures"] = static_cast<double>(health_failures);
    }
}
BENCHMARK(BM_TillsTakingOrders)
    ->Args({10, 16})
    ->Args({5, 1})
    ->Args({10, 64})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
