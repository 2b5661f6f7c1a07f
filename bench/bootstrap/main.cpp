// bench_bootstrap [rss]: the outlet bootstrap of a large snapshot, next to
// the same rows written raw.
//
// Default: a snapshot of 5,000 items with two variants and two add-ons each,
// 50 categories, 200 staff and 20,000 customers, served by the fake cloud on
// 127.0.0.1 to the real server in this process. It times the whole download
// (request, decoding, every row writer, one commit) and then the same rows
// written raw into a fresh database of the same schema: one transaction, one
// prepared INSERT per table, no reading rules, no guards, no progress.
//
// `rss`: a snapshot of 100,000 items, and the process's peak resident memory
// before and after its download (run it on its own for a clean peak).
//
// `tills [customers, default 40000] [tiers, default 1,16,64] [seconds, default
// 10] [back-to-back]`: the download run again over what a first one wrote
// (every row changes in place), once a third of the way into a busy evening
// of the tills (each till one step every 200 ms), or back to back all
// evening, next to the same evening without it:
// the tills' step p50 and p99 and their ratio, the longest download, the
// slowest answer of the public progress route polled every 100 ms, and at
// the end how long the server's stop takes with a download half written.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/startup.hpp"
#include "db/transaction.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/tasks.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/guarded_main.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "support/write_load.hpp"
#include "sync/bootstrap/run.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// These counts shape both the snapshot and the raw rows, so a change here moves both sides of the
// comparison together.
constexpr int kCategories = 50;
constexpr int kStaff = 200;
constexpr int kCustomers = 20000;

// Builds the cloud's reply as one JSON tree: business-wide tables under global, the outlet and its
// staff under outlet. write_raw inserts the same ids and values by hand, so a row or field changed
// here has to be changed there too, or the ratio compares different work.
json make_snapshot(int items, int customer_count = kCustomers, const std::string& outlet_id = "out-1") {
    json g;
    json cats = json::array();
    for (int c = 0; c < kCategories; ++c) cats.push_back({{"id", "cat-" + std::to_string(c)}, {"name", "Category"}});
    g["categories"] = std::move(cats);
    json list = json::array();
    json variants = json::array();
    json addons = json::array();
    // Items are spread evenly over the categories: item 120 goes to cat-20, since 120 % 50 = 20.
    for (int i = 0; i < items; ++i) {
        const std::string id = "it-" + std::to_string(i);
        list.push_back({{"id", id},
                        {"name", "Item " + std::to_string(i)},
                        {"category_id", "cat-" + std::to_string(i % kCategories)},
                        {"base_price", 100.5},
                        {"tax_rate", 5},
                        {"created_at", "2025-01-01T00:00:00Z"},
                        {"updated_at", "2025-01-01T00:00:00Z"}});
        // The item's id is part of the child's id, as in v1-it-7, which keeps the ids unique
        // across items.
        for (int k = 0; k < 2; ++k) {
            variants.push_back({{"id", "v" + std::to_string(k) + "-" + id},
                                {"item_id", id},
                                {"name", "Size"},
                                {"price_modifier", 10}});
            addons.push_back(
                {{"id", "a" + std::to_string(k) + "-" + id}, {"item_id", id}, {"name", "Extra"}, {"price", 5}});
        }
    }
    // Moved, not copied: with 100,000 items a copy would duplicate several hundred thousand JSON
    // objects and raise the peak memory that the rss mode reports.
    g["items"] = std::move(list);
    g["item_variants"] = std::move(variants);
    g["item_addons"] = std::move(addons);
    json customers = json::array();
    // Each phone is 98 plus eight digits, so customer 7 gets 9810000007. Every customer has a
    // different ten-digit number.
    for (int c = 0; c < customer_count; ++c) {
        customers.push_back({{"id", "cu-" + std::to_string(c)},
                             {"name", "Customer " + std::to_string(c)},
                             {"phone", "98" + std::to_string(10000000 + c)}});
    }
    g["customers"] = std::move(customers);
    json staff = json::array();
    // Codes run from 1000 to 1199, four digits each and no two alike. The raw insert stores them
    // as staff_code.
    for (int s = 0; s < kStaff; ++s) {
        staff.push_back({{"id", "st-" + std::to_string(s)},
                         {"display_name", "Staff"},
                         {"quick_code", std::to_string(1000 + s)},
                         {"role_slug", "cashier"}});
    }
    json o;
    // The outlet is sent as a list with one row, in the same form as the other tables.
    o["outlet"] = json::array({{{"id", outlet_id}, {"name", "Main"}}});
    o["staff_members"] = std::move(staff);
    return json{{"global", std::move(g)}, {"outlet", std::move(o)}, {"snapshot_at", 1}};
}

// A high-water mark that never falls during the life of the process, so a difference between two
// readings shows only growth beyond the earlier peak. Linux reports it in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The same rows straight into a fresh database: the physical floor.
double write_raw(int items) {
    // Declared before the pool, so the directory object outlives the connections to the database
    // inside it.
    plivon::test::TempDir dir;
    auto pool = plivon::db::init_pool(dir.path());
    if (!pool) return -1;
    // The parent rows are written before the clock starts and stay out of the measured time. Any
    // failure from here on returns -1, which the caller tells apart from a real time by testing
    // for <= 0.
    plivon::test::Seed(**pool).organization().business({}).outlet({});
    const auto start = Clock::now();
    // One transaction around all rows means a single commit. With a commit per row, the disk syncs
    // would outweigh the inserts.
    auto tx = plivon::db::begin_immediate(**pool);
    if (!tx) return -1;
    auto& c = tx->conn();
    const std::string t = "2025-01-01T00:00:00Z";
    // Categories come first, then items, then their variants and add-ons, so a row never refers to
    // one that is still to be written.
    for (int k = 0; k < kCategories; ++k) {
        (void)c.execute(
            "INSERT INTO categories (id, business_id, name, created_at, updated_at) VALUES (?, 'biz-1', "
            "'Category', ?, ?)",
            "cat-" + std::to_string(k), t, t);
    }
    for (int i = 0; i < items; ++i) {
        const std::string id = "it-" + std::to_string(i);
        (void)c.execute(
            "INSERT INTO items (id, business_id, category_id, name, base_price, tax_rate, created_at, "
            "updated_at) VALUES (?, 'biz-1', ?, ?, 100.5, 5.0, ?, ?)",
            id, "cat-" + std::to_string(i % kCategories), "Item " + std::to_string(i), t, t);
    }
    // A loop of its own for the variants, so each table is filled in one stretch with one
    // statement. 5,000 items give 10,000 variants, and the next loop as many add-ons.
    for (int i = 0; i < items; ++i) {
        const std::string id = "it-" + std::to_string(i);
        for (int k = 0; k < 2; ++k) {
            (void)c.execute(
                "INSERT INTO item_variants (id, business_id, item_id, name, price_modifier) VALUES (?, "
                "'biz-1', ?, 'Size', 10.0)",
                "v" + std::to_string(k) + "-" + id, id);
        }
    }
    for (int i = 0; i < items; ++i) {
        const std::string id = "it-" + std::to_string(i);
        for (int k = 0; k < 2; ++k) {
            (void)c.execute(
                "INSERT INTO item_addons (id, business_id, item_id, name, price) VALUES (?, 'biz-1', ?, 'Extra', 5.0)",
                "a" + std::to_string(k) + "-" + id, id);
        }
    }
    for (int s = 0; s < kStaff; ++s) {
        (void)c.execute(
            "INSERT INTO staff_members (id, business_id, outlet_id, name, staff_code, role_id, "
            "created_at, updated_at) VALUES (?, 'biz-1', 'out-1', 'Staff', ?, 'cashier', ?, ?)",
            "st-" + std::to_string(s), std::to_string(1000 + s), t, t);
    }
    for (int k = 0; k < kCustomers; ++k) {
        (void)c.execute(
            "INSERT INTO customers (id, business_id, name, phone, created_at, updated_at) VALUES (?, "
            "'biz-1', ?, ?, ?, ?)",
            "cu-" + std::to_string(k), "Customer " + std::to_string(k), "98" + std::to_string(10000000 + k), t, t);
    }
    // The commit falls inside the measured time, as it does for the download this is compared
    // with.
    if (!tx->commit()) return -1;
    return seconds_since(start);
}

}  // namespace

namespace {

using plivon::test::quantile;

// The download again and again while the tills write; see the top.
int run_beside_tills(int argc, char** argv) {
    // Arguments are read by position, so back-to-back needs the three before it: tills 40000
    // 1,16,64 10 back-to-back. atoi turns text that is not a number into 0.
    const int customers = argc > 2 ? std::atoi(argv[2]) : 40'000;
    const std::vector<int> tiers = plivon::bench::parse_tiers(argc > 3 ? argv[3] : "1,16,64");
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
    const bool back_to_back = argc > 5 && std::strcmp(argv[5], "back-to-back") == 0;
    // Another outlet of the tills' business.
    const std::string outlet = "out-boot";
    const std::string business(plivon::bench::kBusinessId);
    plivon::test::FakeCloud cloud;
    // Serialised once, before any clock starts, so every download gets the same ready text and
    // building it is never part of a measured time.
    const std::string body = make_snapshot(5'000, customers, outlet).dump();
    cloud.on("GET", "/api/v1/sync/bootstrap", [&](const plivon::test::FakeRequest&) {
        return plivon::test::FakeResponse::text(200, body, "application/json");
    });
    plivon::test::TestServer::Options options;
    // The fake cloud has to exist first: its address goes into the options the server is built
    // from.
    options.cloud_url = cloud.url();
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& pool = server.pool();
    plivon::test::Seed(pool).organization().business({}).outlet({});
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kCloudAuthToken, "owner-token");
    const plivon::bench::OutletPrinters printers;
    const plivon::bench::Venue venue = plivon::bench::seed_venue(pool, printers.ports());

    // The first download writes every row; the later ones change them.
    auto download = [&](const plivon::runtime::StopSignal* stop) {
        // A null stop leaves the run without a stop signal from here. Every caller in this
        // function passes null, so a download that has begun runs until it finishes or fails.
        plivon::sync::bootstrap::RunOptions run_options;
        run_options.stop = stop;
        return plivon::sync::bootstrap::run_bootstrap_task(*server.state(), outlet, business, true, run_options);
    };
    // Later measurements depend on the rows this run leaves behind, so a failure ends the
    // benchmark instead of being counted.
    const auto first_start = Clock::now();
    if (auto first = download(nullptr); !first) {
        std::fprintf(stderr, "the first bootstrap failed: %s\n", first.error().message().c_str());
        return 1;
    }
    const double first_s = seconds_since(first_start);
    // The second run finds its rows already there and rewrites them. This is the kind of download
    // the tills meet below, timed here with no other load.
    const auto again_start = Clock::now();
    if (auto again = download(nullptr); !again) {
        std::fprintf(stderr, "the second bootstrap failed: %s\n", again.error().message().c_str());
        return 1;
    }
    const double again_s = seconds_since(again_start);
    std::printf("snapshot: 5000 items (2 variants, 2 add-ons each), %d customers, %.1f MB of JSON\n", customers,
                static_cast<double>(body.size()) / 1e6);
    std::printf("alone: first download %.2f s, again over its rows %.2f s\n", first_s, again_s);

    std::printf(
        "\ntills, one step every 200 ms each (ms, their own steps), with %s\n%5s %10s %10s %12s %12s "
        "%8s %6s %14s %14s\n",
        back_to_back ? "downloads back to back" : "one download", "tills", "p50 alone", "p99 alone", "p50 booting",
        "p99 booting", "ratio", "runs", "longest run ms", "progress max ms");
    // The tiers share one server and database, so a later tier starts with the sales that earlier
    // ones left.
    for (const int tills : tiers) {
        plivon::bench::TillDayOptions day = plivon::bench::tier_day(server.port(), tills,
                                                                    std::chrono::seconds(seconds));
        // At one step every 200 ms a till asks for 5 steps a second, so 16 tills ask for 80. A
        // fixed pace keeps the load the same in both evenings.
        day.step_gap = std::chrono::milliseconds(200);
        // The quiet evening uses the very same options as the busy one below; the download and the
        // progress poller are the only additions there.
        const auto quiet = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));

        // running is shared by the threads and so atomic. The plain counters belong to the booter
        // alone until it is joined, and are read only after that.
        std::atomic<bool> running{true};
        int runs = 0;
        int failed = 0;
        double longest_run = 0;
        // One download a third of the way into the evening, as an owner
        // would start it; `back_to_back` runs them one after another.
        std::thread booter([&] {
            // Whole-second division: 10 s gives 3 s, not 3.33. The wait is cut into 10 ms naps so
            // that the thread notices an evening that ends early.
            const auto due = Clock::now() + std::chrono::seconds(seconds) / 3;
            while (running.load() && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // If the evening is over before the due time, this loop is never entered and the runs
            // column shows 0.
            while (running.load()) {
                const auto t = Clock::now();
                if (download(nullptr)) {
                    ++runs;
                } else {
                    ++failed;
                }
                // Failed downloads count towards the longest time too; only runs and failed tell
                // them apart.
                longest_run = std::max(longest_run, seconds_since(t) * 1000.0);
                if (!back_to_back) break;
            }
        });
        // Written by the poller alone and read after its join, like the booter's counters.
        double progress_max = 0;
        int progress_failures = 0;
        std::thread poller([&] {
            // No bearer token is set, since the route is public.
            plivon::test::HttpClient anonymous(server.port());
            while (running.load()) {
                const auto t = Clock::now();
                const auto r = anonymous.get("/api/v1/sync/bootstrap/progress");
                if (r.status != 200) ++progress_failures;
                progress_max = std::max(progress_max, seconds_since(t) * 1000.0);
                // The pause begins once the answer is in, so the real interval is 100 ms plus the
                // answer time, and a slow answer delays the next poll instead of piling up
                // requests.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto during = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));
        // Cleared only when the evening has ended. The joins then wait for a download still under
        // way, so the longest run can reach past the evening, and they must come before the
        // counters are printed.
        running = false;
        booter.join();
        poller.join();
        // The quiet p99 is the divisor of the ratio: 4 ms alone and 6 ms beside a download print
        // as 1.50. A quiet p99 of 0 prints 0.
        const double p99_quiet = quantile(quiet, 0.99);
        std::printf("%5d %10.2f %10.2f %12.2f %12.2f %8.2f %6d %14.0f %14.1f\n", tills, quantile(quiet, 0.5), p99_quiet,
                    quantile(during, 0.5), quantile(during, 0.99),
                    p99_quiet > 0 ? quantile(during, 0.99) / p99_quiet : 0.0, runs, longest_run, progress_max);
        if (failed > 0) std::printf("      %d downloads failed\n", failed);
        if (progress_failures > 0) std::printf("      %d progress answers were not 200\n", progress_failures);
    }

    // The server's stop while a download is half written.
    const auto state = server.state();
    // Unlike the downloads above, this one is started as a background task and the call returns,
    // which leaves this thread free to stop the server in the middle of it.
    if (plivon::sync::bootstrap::start_bootstrap_task(state, outlet, business, true, "bench: ") !=
        plivon::sync::bootstrap::StartOutcome::started) {
        std::fprintf(stderr, "the last download did not start\n");
        return 1;
    }
    // Half the customer count, not half of all rows: with 40,000 customers the stop comes once
    // 20,000 rows are processed.
    const auto half = static_cast<std::uint64_t>(customers / 2);
    // The second condition ends the wait when the run is over before it reaches the mark, whether
    // finished or failed; without it this loop could spin forever.
    while (state->bootstrap_progress->snapshot().items_processed < half && state->bootstrap_progress->run_claimed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto stop_start = Clock::now();
    server.stop();
    // The progress is read again after the stop, so the printed count may lie above the mark that
    // ended the wait.
    std::printf("\nstop with a download half written (%llu of its rows): %.3f s\n",
                static_cast<unsigned long long>(state->bootstrap_progress->snapshot().items_processed),
                seconds_since(stop_start));
    return 0;
}

// The first argument picks the mode; anything other than tills or rss runs the default comparison.
int run(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "tills") == 0) return run_beside_tills(argc, argv);
    const bool rss = argc > 1 && std::strcmp(argv[1], "rss") == 0;
    const int items = rss ? 100'000 : 5'000;
    plivon::test::FakeCloud cloud;
    // The JSON tree is a temporary that is gone after this statement, but its memory has already
    // raised the process's peak, so it is part of the figure taken before the download.
    const std::string body = make_snapshot(items).dump();
    cloud.on("GET", "/api/v1/sync/bootstrap", [&](const plivon::test::FakeRequest&) {
        return plivon::test::FakeResponse::text(200, body, "application/json");
    });
    plivon::test::TestServer::Options options;
    options.cloud_url = cloud.url();
    plivon::test::TestServer server(options);
    // No outlet is seeded here because the snapshot brings it; write_raw has to seed its own.
    plivon::test::Seed(server.pool()).organization().business({});
    plivon::runtime::cloud_state_set(server.pool(), plivon::runtime::keys::kCloudAuthToken, "owner-token");
    // The leading 1 is the outlet, and each item counts five times: itself, two variants and two
    // add-ons. By default that makes 1 + 50 + 25,000 + 200 + 20,000 = 45,251 rows.
    const std::int64_t rows = 1 + kCategories + static_cast<std::int64_t>(items) * 5 + kStaff + kCustomers;

    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    // Called directly on this thread, so it returns when the download is over and the elapsed time
    // covers all of it.
    auto result = plivon::sync::bootstrap::run_bootstrap_task(*server.state(), "out-1", "biz-1", true);
    const double took = seconds_since(start);
    if (!result) {
        std::fprintf(stderr, "the bootstrap failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf(
        "snapshot: %d items (2 variants, 2 add-ons each), %d categories, %d staff, %d customers: %lld rows, "
        "%.1f MB of JSON\n",
        items, kCategories, kStaff, kCustomers, static_cast<long long>(rows), static_cast<double>(body.size()) / 1e6);
    std::printf("bootstrap: %.3f s, %.0f rows/s\n", took, static_cast<double>(rows) / took);
    // Returns before the raw write, which this mode does not need and which would take memory of
    // its own.
    if (rss) {
        std::printf("peak RSS: %.1f MiB before the download, %.1f MiB after it\n",
                    static_cast<double>(rss_before) / 1024.0, static_cast<double>(peak_rss_kib()) / 1024.0);
        return 0;
    }
    // Takes the same item count as the snapshot. The check below also keeps the two divisions by
    // raw away from zero.
    const double raw = write_raw(items);
    if (raw <= 0) {
        std::fprintf(stderr, "the raw write failed\n");
        return 1;
    }
    std::printf("raw:       %.3f s, %.0f rows/s\n", raw, static_cast<double>(rows) / raw);
    // A download of 3 s against a raw write of 1.5 s prints 2.00. The targets are only printed:
    // the exit code stays 0 when they are missed.
    std::printf("ratio bootstrap / raw: %.2f (target within 3x, and under 10 s)\n", took / raw);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return plivon::bench::guarded_main("bench_bootstrap", run, argc, argv); }
