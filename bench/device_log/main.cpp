// bench_device_log [entries] [rounds]: drains 2,000 queued device-log rows to
// a fake cloud on 127.0.0.1 (ten runs of the drain, 200 rows each), next to
// the raw figure of the same run: the same request bodies posted straight
// with the HTTP client and the same rows deleted straight in SQLite, one
// transaction per batch. Prints the medians of the rounds and the ratio.
// Then a burst of 10,000 error lines offered to the capture in one go, with
// the queue's bounds after it; then, at 1, 16 and 64 tills, the tills' step
// p50/p99 alone and while 10,000 error lines a second are offered.
//
// Run: build/bench_device_log [entries 2000] [rounds 5] [tiers 1,16,64] [seconds per run 5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/guarded_main.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "support/write_load.hpp"
#include "sync/device_log_drain.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::db::DbPool;
namespace telemetry = plivon::telemetry;

// Each row has its own text and a count of 1, so the n rows stand for n separate lines.
void queue_rows(DbPool& pool, int n) {
    std::vector<telemetry::DeviceLogRow> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        rows.push_back({fmt::format("bench line {} with some ordinary text of a warning", i),
                        "2026-12-18T10:00:00.000Z", 1, telemetry::DeviceLogLevel::warn});
    }
    (void)telemetry::enqueue_device_log(pool, rows);
}

// Takes a copy, so sorting leaves the caller's order alone. With an even number of values it
// returns the upper middle one: {1, 2, 3, 4} gives index 2, the value 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

namespace {

int run(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    plivon::test::FakeCloud cloud;
    // Every upload is answered with 202 at once, so the drain and the raw loop are both timed
    // against the same minimal server.
    cloud.on("POST", "/api/v1/device-logs",
             [](const plivon::test::FakeRequest&) { return plivon::test::FakeResponse::json(202, {}); });
    plivon::test::TestServer::Options options;
    options.cloud_url = cloud.url();
    plivon::test::TestServer server(options);
    DbPool& pool = server.pool();
    plivon::test::Seed(pool).organization().business({}).outlet({});
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedOutletId, "out-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kCloudAuthToken, "owner-token");
    telemetry::flush_device_log_writer();

    std::vector<double> drain_ms, raw_ms;
    for (int round = 0; round < rounds; ++round) {
        (void)pool.execute("DELETE FROM device_log_queue");
        (void)telemetry::count_device_log_queue(pool);
        // Both halves of a round start from the same number of freshly queued rows, and taking
        // them in turn spreads slow phases of the machine over both figures.
        queue_rows(pool, entries);
        const auto start = Clock::now();
        std::size_t shipped = 0;
        for (;;) {
            auto n = plivon::sync::upload_device_logs(*server.state());
            // An error ends the loop just like an empty queue; the difference shows only in the
            // shipped count, which is compared with the number of entries below.
            if (!n || *n == 0) break;
            shipped += *n;
        }
        drain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (shipped != static_cast<std::size_t>(entries)) std::printf("shipped %zu of %d\n", shipped, entries);

        // Raw: the same bodies posted, the same rows deleted.
        queue_rows(pool, entries);
        // Reading the rows, building the JSON and creating the client all fall inside the raw
        // time, so that figure covers more than the posts and deletes.
        const auto raw_start = Clock::now();
        plivon::cloud::HttpClient client;
        for (;;) {
            // 2,000 rows make ten batches of 200; the eleventh read comes back empty and ends the
            // loop.
            auto rows = telemetry::read_device_log_batch(pool, 200);
            if (!rows || rows->empty()) break;
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& r : *rows) {
                list.push_back({{"ts", r.logged_at}, {"level", r.level}, {"message", r.message}, {"count", r.count}});
            }
            const nlohmann::ordered_json body{{"entries", list}};
            (void)client.post_json(cloud.url() + "/api/v1/device-logs", body.dump());
            // The batch is deleted as one inclusive id range in its own transaction. That relies
            // on the rows being in id order, so that front and back are the lowest and highest ids
            // just posted.
            auto tx = plivon::db::begin_immediate(pool);
            if (!tx) break;
            (void)tx->conn().execute("DELETE FROM device_log_queue WHERE id >= ? AND id <= ?", rows->front().id,
                                     rows->back().id);
            (void)tx->commit();
        }
        raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - raw_start).count());
    }
    const double d = median(drain_ms), r = median(raw_ms);
    // The ratio is raw time over drain time: 80 ms raw against 100 ms for the drain prints 0.80,
    // and 1.00 would mean that the drain costs nothing extra. For the rates, 2,000 entries in 100
    // ms are 20,000 a second.
    std::printf("drain %d entries: %.1f ms (%.0f entries/s); raw %.1f ms (%.0f entries/s); ratio %.2f of raw\n",
                entries, d, entries / (d / 1000), r, entries / (r / 1000), r / d);

    // A burst of error lines: the capture keeps up and the ring stays bounded.
    (void)pool.execute("DELETE FROM device_log_queue");
    (void)telemetry::count_device_log_queue(pool);
    // Set back to zero so that the number printed below covers the burst and not the rounds before
    // it.
    telemetry::device_log_evicted.store(0);
    const auto burst_start = Clock::now();
    for (int i = 0; i < 10'000; ++i) {
        telemetry::capture_device_log(fmt::format("burst error {}", i), telemetry::DeviceLogLevel::error);
    }
    // Taken before the flush, so this is only what the logging caller pays. The figure after the
    // flush counts from the same start and therefore includes this one.
    const double offered_ms = std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count();
    telemetry::flush_device_log_writer();
    const double written_ms = std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count();
    const auto rows = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value_or(-1);
    std::printf(
        "burst of 10000 error lines: offered in %.1f ms, written in %.1f ms; queue %lld rows (bound %lld), "
        "evicted %lld\n",
        offered_ms, written_ms, static_cast<long long>(rows), static_cast<long long>(telemetry::kQueueHighWater),
        static_cast<long long>(telemetry::device_log_evicted.load()));

    // The tills while error lines pour in: each tier's till day alone, then
    // again with 10,000 error lines offered to the capture every second.
    const std::vector<int> tiers = plivon::bench::parse_tiers(argc > 3 ? argv[3] : "1,16,64");
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
    const plivon::bench::OutletPrinters printers;
    const plivon::bench::Venue venue = plivon::bench::seed_venue(pool, printers.ports());
    std::printf("\n%5s %12s %12s %12s %12s %8s %14s\n", "tills", "p50 alone", "p99 alone", "p50 burst", "p99 burst",
                "ratio", "lines offered");
    for (const int tills : tiers) {
        // The same options serve both runs of a tier, so the added log load is the intended
        // difference between the two columns.
        plivon::bench::TillDayOptions day = plivon::bench::tier_day(server.port(), tills,
                                                                    std::chrono::seconds(seconds));
        const auto alone = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));

        std::atomic<bool> stop{false};
        // A plain integer is enough: only the burst thread changes it, and it is read after the
        // join.
        std::int64_t offered = 0;
        std::thread burster([&] {
            for (int second = 0; !stop.load(); ++second) {
                // The deadline is fixed before the lines are offered, so the offering counts
                // towards the second: if it takes 300 ms, the thread sleeps 700 ms. If it takes
                // longer than a second, sleep_until returns at once and the rate falls below
                // 10,000.
                const auto next = Clock::now() + std::chrono::seconds(1);
                for (int i = 0; i < 10'000 && !stop.load(); ++i, ++offered) {
                    telemetry::capture_device_log(fmt::format("till burst {} error {}", second, i),
                                                  telemetry::DeviceLogLevel::error);
                }
                std::this_thread::sleep_until(next);
            }
        });
        const auto during = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));
        // The thread may be asleep when the flag is set, so the join can take up to about a
        // second; the till day has already been measured by then.
        stop = true;
        burster.join();
        using plivon::test::quantile;
        const double p99_alone = quantile(alone, 0.99);
        // The ratio compares the two p99 values: 4 ms alone and 5 ms under the burst give 1.25. It
        // prints 0.00 when the run alone has no positive p99, which avoids a division by zero.
        std::printf("%5d %12.2f %12.2f %12.2f %12.2f %8.2f %14lld\n", tills, quantile(alone, 0.5), p99_alone,
                    quantile(during, 0.5), quantile(during, 0.99),
                    p99_alone > 0 ? quantile(during, 0.99) / p99_alone : 0.0, static_cast<long long>(offered));
    }
    // The writer is flushed first, so that lines still on their way to the table are included in
    // the row count.
    telemetry::flush_device_log_writer();
    std::printf("queue after the bursts: %lld rows (bound %lld)\n",
                static_cast<long long>(
                    pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value_or(-1)),
                static_cast<long long>(telemetry::kQueueHighWater));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return plivon::bench::guarded_main("bench_device_log", run, argc, argv); }
