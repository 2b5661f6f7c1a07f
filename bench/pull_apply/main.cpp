// bench_pull_apply [items]: one pull of a catalogue page (items with a
// variant and an add-on each, under 100 categories) from a fake cloud on
// 127.0.0.1 into a running server, next to the raw figure of the same run:
// the same rows inserted straight into SQLite in one transaction on a fresh
// database. While the pull runs, a probe writer makes one small write every
// 2 ms; the longest it waited is how long the pull held the writer, and its
// p99 is set beside the p99 of the same probe without a pull.
//
// Then the tills during pulls: a busy evening (each till one step every
// 200 ms) alone, and again while pulls of the same page, each newer than the
// last so that every row is written again, run back to back.
//
// `failing` as the fourth argument: a page of item rows alone, none with its
// `created_at`, so the database refuses every one of them (NOT NULL), each
// kept as a dead letter; the page comes back the same on every pull.
//
// Run: build/bench_pull_apply [items, default 10000] [tiers, default 16]
//      [seconds per tier, default 10] [failing]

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

#include "db/pool.hpp"
#include "db/startup.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/guarded_main.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "support/write_load.hpp"
#include "sync/pull/cycle.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Probe {
    std::vector<double> waits;
    double longest = 0;
};

// One small write every 2 ms until `stop`.
Probe probe_writes(plivon::db::DbPool& pool, const std::atomic<bool>& stop) {
    Probe p;
    int n = 0;
    while (!stop.load()) {
        const auto t = Clock::now();
        auto tx = plivon::db::begin_immediate(pool);
        if (tx) {
            (void)tx->conn().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_probe', ?)",
                                     std::to_string(++n));
            (void)tx->commit();
        }
        const double w = ms_since(t);
        p.waits.push_back(w);
        p.longest = std::max(p.longest, w);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p;
}

double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The rows' change time of the k-th version of the page: k seconds into 2030.
std::string page_time(int k) {
    return fmt::format("2030-01-{:02}T{:02}:{:02}:{:02}Z", 1 + k / 86400, k / 3600 % 24, k / 60 % 60, k % 60);
}

// The ids are the page's own ("pull-..."), apart from those the till day seeds.
json catalogue_page(int items, const std::string& at, bool failing = false) {
    json categories = json::array();
    json rows = json::array();
    json variants = json::array();
    json addons = json::array();
    for (int c = 0; c < 100; ++c) {
        categories.push_back({{"id", "pull-cat-" + std::to_string(c)},
                              {"business_id", "biz-1"},
                              {"name", "Category " + std::to_string(c)},
                              {"created_at", at},
                              {"updated_at", at}});
    }
    for (int i = 0; i < items && failing; ++i) {
        rows.push_back({{"id", "pull-item-" + std::to_string(i)},
                        {"business_id", "biz-1"},
                        {"name", "Item " + std::to_string(i)},
                        {"base_price", 100.5},
                        {"updated_at", at}});
    }
    if (failing) return {{"entities", {{"items", rows}}}, {"server_timestamp", "2030-02-01T00:00:00Z"}};
    for (int i = 0; i < items; ++i) {
        const std::string id = "pull-item-" + std::to_string(i);
        rows.push_back({{"id", id},
                        {"business_id", "biz-1"},
                        {"category_id", "pull-cat-" + std::to_string(i % 100)},
                        {"name", "Item " + std::to_string(i)},
                        {"base_price", 100.5},
                        {"tax_rate", 5},
                        {"active", true},
                        {"created_at", at},
                        {"updated_at", at}});
        variants.push_back({{"id", "pull-var-" + std::to_string(i)},
                            {"business_id", "biz-1"},
                            {"item_id", id},
                            {"name", "Large"},
                            {"price_modifier", 20},
                            {"created_at", at},
                            {"updated_at", at}});
        addons.push_back({{"id", "pull-add-" + std::to_string(i)},
                          {"business_id", "biz-1"},
                          {"item_id", id},
                          {"name", "Cheese"},
                          {"price", 15},
                          {"created_at", at},
                          {"updated_at", at}});
    }
    return {{"entities",
             {{"categories", categories}, {"items", rows}, {"item_variants", variants}, {"item_addons", addons}}},
            {"server_timestamp", "2030-02-01T00:00:00Z"}};
}

// The same rows straight into SQLite: one transaction, prepared statements.
double raw_insert_ms(const json& page) {
    plivon::test::TempDir dir;
    auto pool = plivon::db::init_pool(dir.path());
    if (!pool) return -1;
    auto& p = **pool;
    plivon::test::Seed(p).organization().business({}).outlet({});
    const auto t = Clock::now();
    auto tx = plivon::db::begin_immediate(p);
    if (!tx) return -1;
    auto& c = tx->conn();
    const auto& e = page["entities"];
    for (const auto& r : e["categories"]) {
        (void)c.execute("INSERT INTO categories (id, business_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                        r["id"].get<std::string>(), "biz-1", r["name"].get<std::string>(), "t", "t");
    }
    for (const auto& r : e["items"]) {
        (void)c.execute(
            "INSERT INTO items (id, business_id, category_id, name, base_price, tax_rate, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            r["id"].get<std::string>(), "biz-1", r["category_id"].get<std::string>(), r["name"].get<std::string>(),
            100.5, 5.0, "t", "t");
    }
    for (const auto& r : e["item_variants"]) {
        (void)c.execute(
            "INSERT INTO item_variants (id, business_id, item_id, name, price_modifier, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            r["id"].get<std::string>(), "biz-1", r["item_id"].get<std::string>(), "Large", 20.0, "t", "t");
    }
    for (const auto& r : e["item_addons"]) {
        (void)c.execute(
            "INSERT INTO item_addons (id, business_id, item_id, name, price, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            r["id"].get<std::string>(), "biz-1", r["item_id"].get<std::string>(), "Cheese", 15.0, "t", "t");
    }
    (void)tx->commit();
    const double ms = ms_since(t);
    p.close();
    return ms;
}

int run(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
    const bool failing = argc > 4 && std::string(argv[4]) == "failing";
    const json page = catalogue_page(items, page_time(0), failing);
    const std::string body = page.dump();
    const auto rows = failing ? static_cast<double>(items) : static_cast<double>(100 + 3 * items);

    // Version 0 is the page measured alone; the tills' pulls ask for newer ones.
    std::atomic<int> version{0};
    plivon::test::FakeCloud cloud;
    cloud.on("POST", "/api/v1/sync/pull-state", [&](const plivon::test::FakeRequest&) {
        const int v = version.load();
        return plivon::test::FakeResponse::text(200,
                                                v == 0 || failing ? body : catalogue_page(items, page_time(v)).dump(),
                                                "application/json");
    });
    plivon::test::TestServer::Options options;
    options.cloud_url = cloud.url();
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& pool = server.pool();
    plivon::test::Seed(pool).organization().business({}).outlet({});
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kSelectedOutletId, "out-1");
    plivon::runtime::cloud_state_set(pool, plivon::runtime::keys::kCloudAuthToken, "owner-token");

    // The probe alone.
    std::atomic<bool> stop{false};
    Probe alone;
    {
        std::thread t([&] { alone = probe_writes(pool, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        t.join();
    }

    // The pull with the probe beside it.
    stop = false;
    Probe beside;
    std::thread t([&] { beside = probe_writes(pool, stop); });
    const auto start = Clock::now();
    auto pulled = plivon::sync::pull::pull_cycle(*server.state());
    const double pull_ms = ms_since(start);
    stop = true;
    t.join();
    if (!pulled) {
        std::fprintf(stderr, "pull failed: %s\n", pulled.error().c_str());
        return 1;
    }
    const auto stored = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM items");

    const double raw_ms = failing ? 0.0 : raw_insert_ms(page);
    if (failing) {
        const auto dead = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sync_errors");
        std::printf("a page of %d item rows the database refuses: %.0f ms, %lld dead letters\n", items, pull_ms,
                    static_cast<long long>(dead.value_or(-1)));
    }
    std::printf(
        "pull of %d items with a variant and an add-on each (%.0f rows, %zu bytes): %.0f ms, %.0f rows/s "
        "(%lld items stored)\n",
        items, rows, body.size(), pull_ms, rows / (pull_ms / 1000.0), static_cast<long long>(stored.value_or(-1)));
    if (!failing) {
        std::printf("raw: the same rows inserted in one SQLite transaction: %.0f ms, %.0f rows/s; pull / raw %.2fx\n",
                    raw_ms, rows / (raw_ms / 1000.0), raw_ms > 0 ? pull_ms / raw_ms : 0.0);
    }
    std::printf(
        "probe write every 2 ms: p99 %.2f ms alone, %.2f ms beside the pull; longest wait beside the pull "
        "(the pull's hold of the writer) %.0f ms\n",
        p99(alone.waits), p99(beside.waits), beside.longest);

    // The tills while pulls run back to back.
    const std::vector<int> tiers = plivon::bench::parse_tiers(argc > 2 ? argv[2] : "16");
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const plivon::bench::OutletPrinters printers;
    const plivon::bench::Venue venue = plivon::bench::seed_venue(pool, printers.ports());
    std::printf("\ntills, one step every 200 ms each (ms, their own steps)\n%5s %10s %10s %12s %12s %8s %6s %12s\n",
                "tills", "p50 alone", "p99 alone", "p50 pulling", "p99 pulling", "ratio", "pulls", "longest pull");
    for (const int tills : tiers) {
        plivon::bench::TillDayOptions day = plivon::bench::tier_day(server.port(), tills,
                                                                    std::chrono::seconds(seconds));
        day.step_gap = std::chrono::milliseconds(200);
        const auto quiet = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));

        std::atomic<bool> pulling{true};
        int pulls = 0;
        int failed = 0;
        double longest_pull = 0;
        std::thread puller([&] {
            while (pulling.load()) {
                ++version;
                const auto t = Clock::now();
                if (plivon::sync::pull::pull_cycle(*server.state())) {
                    ++pulls;
                } else {
                    ++failed;
                }
                longest_pull = std::max(longest_pull, ms_since(t));
            }
        });
        const auto during = plivon::bench::till_step_times(plivon::bench::run_till_day(venue, day));
        pulling = false;
        puller.join();
        using plivon::test::quantile;
        const double p99_quiet = quantile(quiet, 0.99);
        std::printf("%5d %10.2f %10.2f %12.2f %12.2f %8.2f %6d %12.0f\n", tills, quantile(quiet, 0.5), p99_quiet,
                    quantile(during, 0.5), quantile(during, 0.99),
                    p99_quiet > 0 ? quantile(during, 0.99) / p99_quiet : 0.0, pulls, longest_pull);
        if (failed > 0) std::printf("      %d pulls failed\n", failed);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return plivon::bench::guarded_main("bench_pull_apply", run, argc, argv); }
