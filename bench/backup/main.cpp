// A backup of a large outlet database (a year of one busy outlet, generated
// here: orders with their lines, bills and payments), alone and while 1, 16
// and 64 tills run their day against the server.
//
// Prints:
//  - the backup's time and size next to a plain copy of the same file (the
//    raw figure of this disk), as a ratio;
//  - the longest a write waited for the writer lock while the copy ran,
//    next to the same probe without a copy (a probe thread takes the lock
//    for a one-row write every 5 ms, as a till's write would);
//  - each tier's till step p50/p99 while the copy runs, next to the same
//    tier without it, and the ratio of the p99s;
//  - whether the copy taken under load is one snapshot: every bill in it
//    with its order, every billed order with its lines, every paid bill with
//    its payments.
//
// Before the copies, the open-loop evening (each till a step every 200 ms)
// at each tier on the large database and on a small one of the same venue
// (the raw figure: the same steps without the history): the tills' step
// p50/p99 on both and the ratio of the p99s, beside its target of 1.5. The
// history's bills are numbered in the space the server numbers today's in,
// as a financial year's bills are.
//
// Run: build/bench_backup [MB, default 500] [seconds per baseline, default 5] [tiers, default 1,16,64]
//      [--evening-only]

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/backups/service.hpp"
#include "areas/bills/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/test_server.hpp"
#include "support/till_day.hpp"
#include "support/write_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::test::quantile;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::int64_t database_bytes(plivon::db::DbPool& pool) {
    auto pages = pool.query_scalar<std::int64_t>("PRAGMA page_count");
    auto size = pool.query_scalar<std::int64_t>("PRAGMA page_size");
    return pages && size ? *pages * *size : 0;
}

// The space of the bill numbers the server gives the outlet's bills today
// (its prefix and year) and the width of their serial.
std::pair<std::string, int> bill_number_space(plivon::db::DbPool& pool, const std::string& outlet) {
    auto conn = pool.acquire();
    if (!conn) std::exit(2);
    const auto now = std::chrono::system_clock::now();
    auto first = plivon::bills::mint_bill_number(**conn, plivon::bench::kBusinessId, outlet,
                                                 plivon::base::format_date(now), now);
    if (!first || !first->ends_with('1')) {
        std::fprintf(stderr, "bill number: %s\n", first ? first->c_str() : first.error().text().c_str());
        std::exit(2);
    }
    // Serial 1, zeros before it.
    const std::size_t serial = first->find_last_not_of('0', first->size() - 2) + 1;
    return {first->substr(0, serial), static_cast<int>(first->size() - serial)};
}

// History at the venue's first outlet until the file holds `target` bytes:
// per bill one order with 4 lines, the bill and two payments, ~550 bills a
// day going back day by day.
void grow_history(plivon::db::DbPool& pool, const plivon::bench::Venue& venue, std::int64_t target) {
    const std::string outlet = venue.outlet_ids.front();
    const auto [space, width] = bill_number_space(pool, outlet);
    const std::string bill_number = fmt::format("'{}' || printf('%0{}d', i + 1)", space, width);
    constexpr int kPerRound = 20'000;
    for (int round = 0; database_bytes(pool) < target; ++round) {
        auto tx = plivon::db::begin_immediate(pool);
        if (!tx) {
            std::fprintf(stderr, "begin: %s\n", tx.error().text().c_str());
            std::exit(2);
        }
        auto& c = tx->conn();
        const std::int64_t first = static_cast<std::int64_t>(round) * kPerRound;
        // Rows first .. first + kPerRound - 1, ~550 bills to a business day.
        auto run = [&](const std::string& body) {
            std::string sql = "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + ?2 - 1) ";
            sql += body;
            auto r = c.execute(sql, first, kPerRound, outlet);
            if (!r) {
                std::fprintf(stderr, "history: %s\n", r.error().text().c_str());
                std::exit(2);
            }
        };
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, total_tax_amount, total_amount, "
            "paid_amount, status, order_ids, business_date) SELECT 'h-b-' || i, 'biz-day', ?3, " +
            bill_number +
            ", 400, 20, 420, 420, 'paid', json_array('h-o-' || i), date('2025-03-13', '-' || (i / 550) || ' "
            "days') FROM n");
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, subtotal, total_amount, "
            "total_tax_amount, business_date, bill_id, notes) SELECT 'h-o-' || i, 'biz-day', ?3, 'H-' || i, 'paid', "
            "400, 420, 20, date('2025-03-13', '-' || (i / 550) || ' days'), 'h-b-' || i, 'table by the window, no "
            "onions, extra napkins' FROM n");
        run("INSERT INTO order_items (id, business_id, order_id, item_name, quantity, unit_price, item_total, "
            "tax_rate, notes) SELECT 'h-l-' || i || '-' || k, 'biz-day', 'h-o-' || i, 'Masala dosa with chutney "
            "and sambar ' || k, 1, 100, 100, 5, 'less spicy' FROM n, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL "
            "SELECT 3 UNION ALL SELECT 4) WHERE ?3 IS NOT NULL");
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) SELECT "
            "'h-p-' || i || '-' || k, 'biz-day', 'h-b-' || i, 210, CASE k WHEN 1 THEN 'cash' ELSE 'card' END, "
            "date('2025-03-13', '-' || (i / 550) || ' days') FROM n, (SELECT 1 AS k UNION ALL SELECT 2) WHERE ?3 IS "
            "NOT NULL");
        if (auto r = tx->commit(); !r) {
            std::fprintf(stderr, "commit: %s\n", r.error().text().c_str());
            std::exit(2);
        }
    }
    (void)pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Takes the writer lock for a one-row write every 5 ms until stopped; the
// waits, in ms.
struct LockProbe {
    explicit LockProbe(plivon::db::DbPool& pool) : pool_(pool), thread_([this] { loop(); }) {}
    ~LockProbe() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double longest() const { return waits_.empty() ? 0 : *std::max_element(waits_.begin(), waits_.end()); }
    double p99() const { return quantile(waits_, 0.99); }

private:
    void loop() {
        for (int i = 0; !stop_; ++i) {
            const auto start = Clock::now();
            auto tx = plivon::db::begin_immediate(pool_);
            if (tx) {
                waits_.push_back(ms_since(start));
                (void)tx->conn().execute(
                    "INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('bench_probe', ?)",
                    std::to_string(i));
                (void)tx->commit();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    plivon::db::DbPool& pool_;
    std::vector<double> waits_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The till step with the highest p99, and that p99.
std::pair<std::string, double> slowest_step(const plivon::bench::TillDayResult& r) {
    std::pair<std::string, double> worst{"-", 0.0};
    for (const auto& [name, f] : r.steps) {
        if (name == "pin_login" || name == "manager_login" || name == "dashboard" || name == "floor") continue;
        if (const double p = quantile(f.ms, 0.99); p > worst.second) worst = {name, p};
    }
    return worst;
}

// The open-loop evening at each tier on the large database and on the small
// one: the tills' step p50/p99 and the ratio of the p99s. False when a tier
// misses the target or a step failed.
bool evening(std::uint16_t large_port, const plivon::bench::Venue& large, std::uint16_t small_port,
             const plivon::bench::Venue& small, const std::vector<int>& tiers, int seconds) {
    constexpr double kTarget = 1.5;
    std::printf("\nopen-loop evening (a step every 200 ms per till), large database beside a small one\n");
    std::printf("%5s %12s %12s %12s %12s %10s %8s %14s %14s\n", "tills", "p50 small", "p99 small", "p50 large",
                "p99 large", "ratio p99", "target", "slowest small", "slowest large");
    // The manager watches the day's dashboard: one over all time sums the
    // whole history by what it asks. The range takes in today wherever the
    // outlets' zones put it.
    const auto now = std::chrono::system_clock::now();
    const std::string range = "&start_date=" + plivon::base::format_date(now - std::chrono::hours(24)) +
                              "&end_date=" + plivon::base::format_date(now + std::chrono::hours(24));
    bool met = true;
    std::string steps_by_tier;
    for (const int tills : tiers) {
        std::vector<double> times[2];
        std::pair<std::string, double> slowest[2];
        plivon::bench::TillDayResult results[2];
        for (int which = 0; which < 2; ++which) {
            plivon::bench::TillDayOptions day = plivon::bench::tier_day(which == 0 ? small_port : large_port, tills,
                                                                        std::chrono::seconds(seconds));
            day.step_gap = std::chrono::milliseconds(200);
            day.dashboard_range = range;
            results[which] = plivon::bench::run_till_day(which == 0 ? small : large, day);
            const auto& r = results[which];
            for (const auto& [name, f] : r.steps) {
                if (!f.failures.empty()) {
                    std::fprintf(stderr, "%d tills: step %s failed %zu kinds, e.g. %s\n", tills, name.c_str(),
                                 f.failures.size(), f.failure_body.c_str());
                    met = false;
                }
            }
            times[which] = plivon::bench::till_step_times(r);
            slowest[which] = slowest_step(r);
        }
        const double ratio = quantile(times[0], 0.99) > 0 ? quantile(times[1], 0.99) / quantile(times[0], 0.99) : 0;
        met = met && ratio <= kTarget;
        std::printf("%5d %12.2f %12.2f %12.2f %12.2f %10.2f %7s%.1f %14s %14s\n", tills, quantile(times[0], 0.5),
                    quantile(times[0], 0.99), quantile(times[1], 0.5), quantile(times[1], 0.99), ratio,
                    ratio <= kTarget ? "<= " : "> ", kTarget,
                    fmt::format("{} {:.1f}", slowest[0].first, slowest[0].second).c_str(),
                    fmt::format("{} {:.1f}", slowest[1].first, slowest[1].second).c_str());
        steps_by_tier += fmt::format("{:5} ", tills);
        for (const std::string& name : results[1].step_names) {
            const auto a = results[0].steps.find(name);
            const auto b = results[1].steps.find(name);
            if (a == results[0].steps.end() || b == results[1].steps.end()) continue;
            steps_by_tier += fmt::format(" {} {:.1f}/{:.1f}", name, quantile(a->second.ms, 0.99),
                                         quantile(b->second.ms, 0.99));
        }
        steps_by_tier += "\n";
    }
    std::printf("each step's p99 ms, small/large:\n%s", steps_by_tier.c_str());
    return met;
}

std::string count(plivon::db::Connection& c, const char* sql) {
    auto v = c.query_scalar<std::int64_t>(sql);
    return v ? std::to_string(*v) : "error: " + v.error().text();
}

}  // namespace

int main(int argc, char** argv) {
    bool evening_only = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--evening-only") evening_only = true;
        else args.push_back(argv[i]);
    }
    const std::int64_t megabytes = args.size() > 0 ? std::atoll(args[0]) : 500;
    const int seconds = args.size() > 1 ? std::atoi(args[1]) : 5;
    const std::vector<int> tiers = plivon::bench::parse_tiers(args.size() > 2 ? args[2] : "1,16,64");

    const plivon::bench::OutletPrinters printers;
    const std::vector<std::uint16_t> ports = printers.ports();
    plivon::test::TestServer::Options options;
    options.io_threads = 0;
    options.nested_borrow_check = false;
    plivon::test::TestServer server(options);
    auto& state = *server.state();
    const plivon::bench::Venue venue = plivon::bench::seed_venue(server.pool(), ports);

    const auto grow_start = Clock::now();
    grow_history(server.pool(), venue, megabytes * 1024 * 1024);
    const auto bills = server.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM bills");
    std::printf("database: %.0f MB, %lld bills (generated in %.1f s)\n",
                static_cast<double>(database_bytes(server.pool())) / 1048576.0,
                static_cast<long long>(bills.value_or(0)), ms_since(grow_start) / 1000);

    bool evening_met = false;
    {
        plivon::test::TestServer small_server(options);
        const plivon::bench::Venue small_venue = plivon::bench::seed_venue(small_server.pool(), ports);
        evening_met = evening(server.port(), venue, small_server.port(), small_venue, tiers, seconds);
    }
    if (evening_only) {
        std::printf("\nload average at the end: %.1f\n", plivon::bench::load_average());
        return evening_met ? 0 : 1;
    }

    // Alone, next to a plain copy of the same bytes.
    const fs::path live = server.data_dir() / "plivon.db";
    const fs::path raw_copy = server.data_dir() / "raw-copy.db";
    auto t = Clock::now();
    fs::copy_file(live, raw_copy, fs::copy_options::overwrite_existing);
    const double raw_ms = ms_since(t);
    fs::remove(raw_copy);
    double backup_ms = 0;
    {
        LockProbe probe(server.pool());
        t = Clock::now();
        auto path = plivon::backups::write_backup(state, "plivon-bench.db", plivon::backups::BackupKind::daily);
        backup_ms = ms_since(t);
        probe.stop();
        if (!path) {
            std::fprintf(stderr, "backup failed: %s\n", path.error().c_str());
            return 1;
        }
        std::printf(
            "backup alone: %.0f ms for %.0f MB (plain file copy %.0f ms, ratio %.2f); writer lock wait "
            "during it: longest %.2f ms, p99 %.2f ms\n",
            backup_ms, static_cast<double>(fs::file_size(*path)) / 1048576.0, raw_ms, backup_ms / raw_ms,
            probe.longest(), probe.p99());
    }

    std::printf("\n%5s %12s %12s %12s %12s %8s %14s %14s %10s\n", "tills", "p50 without", "p99 without", "p50 copy",
                "p99 copy", "ratio", "lock max w/o", "lock max copy", "backup ms");
    bool consistent = true;
    for (const int tills : tiers) {
        plivon::bench::TillDayOptions day = plivon::bench::tier_day(server.port(), tills,
                                                                    std::chrono::seconds(seconds));
        LockProbe idle_probe(server.pool());
        const auto without = plivon::bench::run_till_day(venue, day);
        idle_probe.stop();

        std::atomic<bool> stop{false};
        day.duration = std::chrono::seconds(600);
        day.stop = &stop;
        plivon::bench::TillDayResult during;
        std::thread tills_thread([&] { during = plivon::bench::run_till_day(venue, day); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tills signed in and writing
        LockProbe probe(server.pool());
        t = Clock::now();
        auto path = plivon::backups::write_backup(state, "plivon-bench.db", plivon::backups::BackupKind::daily);
        const double copy_ms = ms_since(t);
        probe.stop();
        stop = true;
        tills_thread.join();
        if (!path) {
            std::fprintf(stderr, "backup failed: %s\n", path.error().c_str());
            return 1;
        }
        const auto a = plivon::bench::till_step_times(without);
        const auto b = plivon::bench::till_step_times(during);
        std::printf("%5d %12.2f %12.2f %12.2f %12.2f %8.2f %14.2f %14.2f %10.0f\n", tills, quantile(a, 0.5),
                    quantile(a, 0.99), quantile(b, 0.5), quantile(b, 0.99),
                    quantile(a, 0.99) > 0 ? quantile(b, 0.99) / quantile(a, 0.99) : 0.0, idle_probe.longest(),
                    probe.longest(), copy_ms);

        const auto [slow_without, slow_without_ms] = slowest_step(without);
        const auto [slow_during, slow_during_ms] = slowest_step(during);
        std::printf("      slowest step p99: without the copy %s %.2f ms, during it %s %.2f ms\n", slow_without.c_str(),
                    slow_without_ms, slow_during.c_str(), slow_during_ms);

        // One snapshot: nothing of a till's transaction is in the copy
        // without the rest of it.
        auto copy = plivon::db::Connection::open(path->string(), SQLITE_OPEN_READONLY);
        if (!copy) return 1;
        const std::string bill_without_order = count(
            **copy,
            // Through the bill's id or an id its order_ids names, each by an
            // index: a LIKE over every order for each bill took minutes.
            "SELECT COUNT(*) FROM bills b WHERE NOT EXISTS (SELECT 1 FROM orders o WHERE o.bill_id = b.id) "
            "AND NOT EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(b.order_ids) THEN b.order_ids "
            "ELSE '[]' END) j JOIN orders o ON o.id = j.value)");
        const std::string billed_order_without_lines = count(
            **copy,
            "SELECT COUNT(*) FROM orders o WHERE o.bill_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "order_items i WHERE i.order_id = o.id)");
        const std::string paid_without_payments = count(
            **copy,
            "SELECT COUNT(*) FROM bills b WHERE b.status = 'paid' AND b.total_amount - 0.005 > "
            "(SELECT COALESCE(SUM(amount), 0) FROM bill_payments p WHERE p.bill_id = b.id AND "
            "p.deleted_at IS NULL)");
        const std::string check = (*copy)->query_scalar<std::string>("PRAGMA quick_check").value_or("error");
        std::printf(
            "      copy under load: bills without their order %s, billed orders without lines %s, paid "
            "bills short of payments %s, quick_check %s\n",
            bill_without_order.c_str(), billed_order_without_lines.c_str(), paid_without_payments.c_str(),
            check.c_str());
        consistent = consistent && bill_without_order == "0" && billed_order_without_lines == "0" &&
                     paid_without_payments == "0" && check == "ok";
    }
    std::printf("\nload average at the end: %.1f\n", plivon::bench::load_average());
    return consistent && evening_met ? 0 : 1;
}
