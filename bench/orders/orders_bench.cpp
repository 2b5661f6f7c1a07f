// Tills taking orders: 16 and 64 clients (and, for the latency of one
// request alone, a single one) each create an order of 3 lines (two with
// add-ons) and then add a kitchen round of 2 lines, as fast as the server
// answers, for 10 s, while a probe measures GET /health on its own
// connection. After each HTTP phase the same rows are written straight into
// SQLite by a process of its own on a fresh database (see raw_child), one
// order per transaction and then ten: the ceilings the HTTP path is measured
// against.
//
// Reports orders per second (HTTP and both raws), the ratios, p50/p99 of
// each request kind, failures, and /health p50/p99 during the load, and
// prints one line per row with the targets beside their figures.
// Run: build/bench_orders [--insist-pages N] [benchmark options]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "access/tokens.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"
#include "db/fifo_mutex.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "orders/order_bodies.hpp"
#include "support/http_client.hpp"
#include "support/machine_stalls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plivon::test::quantile;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct TillFigures {
    std::vector<double> create_ms;
    // When each create was sent and answered, to tell those that met a
    // stall of the machine.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> create_spans;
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

// The ceiling the HTTP path is measured against: the same rows written
// straight into SQLite by a program of its own (this one started again with
// --raw) on a fresh database of the same schema, so that nothing of the
// server's (its writer lock, its checkpoints, its threads) shares its
// process. One writer connection, WAL, synchronous NORMAL, foreign keys on,
// the order (with its daily number), its 5 lines and 3 add-ons and an outbox
// row for each of them, one order per transaction or `per_commit` of them.
// Its log is checkpointed on a thread of its own, as the server's is: a
// passive checkpoint every 1,000 pages, and once the log has passed 4,000
// pages one that starts it over, taking the lock the writer takes for each
// transaction (a writer that never pauses leaves SQLite's own busy wait no
// gap to get in, and the log would grow without end).
constexpr int kRawCheckpointPages = 1000;
constexpr int kRawRestartPages = 4000;

struct RawCheckpointer {
    plivon::db::FifoMutex writer;  // held for each transaction, and by the restart
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool stop = false;
    int last = 0;  // the log's size at the last checkpoint (the hook's thread only)
};

int raw_wal_hook(void* context, sqlite3* /*db*/, const char* /*schema*/, int pages) {
    auto* c = static_cast<RawCheckpointer*>(context);
    if (pages >= kRawCheckpointPages && (pages < c->last || pages - c->last >= kRawCheckpointPages)) {
        c->last = pages;
        std::lock_guard lk(c->mu);
        c->due = true;
        c->cv.notify_one();
    }
    return SQLITE_OK;
}

void seed_rows(const std::function<void(std::string_view)>& exec) {
    exec("INSERT INTO organizations (id, name) VALUES ('org', 'Org')");
    exec("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'cafe')");
    exec("INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')");
    exec(
        "INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) VALUES "
        "('it-1', 'biz', 'Masala Tea', 5, 0), ('it-2', 'biz', 'Paneer Roll', 5, 1), "
        "('it-3', 'biz', 'Lime Soda', 12, 0), ('it-4', 'biz', 'Samosa', 5, 0)");
}

bool write_raw_order(plivon::db::Connection& c, const std::string& now) {
    const auto outbox = [&](const char* type, const std::string& id) {
        return c
            .execute(
                "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
                "VALUES (?, ?, 'upsert', datetime('now'))",
                type, id)
            .has_value();
    };
    const auto number = c.query_scalar<std::int64_t>(
        "INSERT INTO order_daily_counters (business_id, outlet_id, date, counter) VALUES ('biz', 'out', "
        "'2026-12-18', 1) ON CONFLICT(business_id, outlet_id, date) DO UPDATE SET counter = counter + 1 "
        "RETURNING counter");
    if (!number) return false;
    const std::string order_id = plivon::base::new_uuid_v4();
    if (!c.execute("INSERT INTO orders (id, business_id, outlet_id, table_id, customer_id, session_id, order_number, "
                   "status, business_date, created_by_member_biz_id, guest_count, created_at, updated_at) "
                   "VALUES (?, 'biz', 'out', NULL, NULL, NULL, ?, 'pending', '2026-12-18', 'owner', 2, ?, ?)",
                   order_id, "20261218-" + std::to_string(*number), now, now))
        return false;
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
        if (!c.execute("INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, "
                       "variant_name, quantity, original_quantity, unit, unit_price, unit_mrp, item_total, tax_rate, "
                       "tax_inclusive, hsn_code, notes, batch_number, created_at, updated_at) "
                       "VALUES (?, 'biz', ?, ?, NULL, ?, NULL, ?, ?, 'pcs', ?, NULL, ?, 5, 0, NULL, NULL, ?, ?, ?)",
                       line_id, order_id, l.item, l.name, l.qty, l.qty, l.price, l.qty * l.price, l.batch, now, now))
            return false;
        if (!outbox("order_item", line_id)) return false;
        for (int a = 0; a < l.addons; ++a) {
            const std::string addon_id = plivon::base::new_uuid_v4();
            if (!c.execute("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_id, addon_name, "
                           "price, created_at, updated_at) VALUES (?, 'biz', ?, 'ad-1', 'Ginger', 5, ?, ?)",
                           addon_id, line_id, now, now))
                return false;
            if (!outbox("order_item_addon", addon_id)) return false;
        }
    }
    if (!c.execute("UPDATE orders SET subtotal = 415, total_tax_amount = 20.75, total_amount = 435.75, "
                   "updated_at = ? WHERE id = ?",
                   now, order_id))
        return false;
    return outbox("order", order_id);
}

// In the child: a fresh database in `folder`, migrated and seeded, then
// orders for `seconds`. Prints "<orders per second> <largest log in pages>".
int raw_child(const std::filesystem::path& folder, int per_commit, int seconds) {
    const std::filesystem::path path = folder / "raw.db";
    {
        auto pool = plivon::db::open_pool(path);
        if (!pool) {
            std::fprintf(stderr, "raw: %s\n", pool.error().c_str());
            return 1;
        }
        if (auto migrated = plivon::db::run_migrations(**pool); !migrated) {
            std::fprintf(stderr, "raw: %s\n", migrated.error().c_str());
            return 1;
        }
        seed_rows([&](std::string_view sql) { (void)(*pool)->execute(sql); });
        (*pool)->close();
    }
    constexpr std::string_view kPragmas =
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
        "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 0; PRAGMA busy_timeout = 10000;";
    auto writer = plivon::db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    auto checkpointing = plivon::db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!writer || !checkpointing || !(*writer)->execute_batch(kPragmas) ||
        !(*checkpointing)->execute_batch(kPragmas) ||
        !(*checkpointing)->execute_batch("SELECT 1 FROM sqlite_schema LIMIT 1")) {
        std::fprintf(stderr, "raw: cannot open %s\n", path.c_str());
        return 1;
    }
    RawCheckpointer cp;
    sqlite3_wal_hook((*writer)->raw(), &raw_wal_hook, &cp);
    std::thread checkpointer([&] {
        sqlite3* db = (*checkpointing)->raw();
        std::unique_lock lk(cp.mu);
        for (;;) {
            cp.cv.wait(lk, [&] { return cp.due || cp.stop; });
            if (cp.stop) return;
            cp.due = false;
            lk.unlock();
            int log_pages = 0;
            int copied = 0;
            if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied) == SQLITE_OK &&
                log_pages >= kRawRestartPages) {
                const std::lock_guard writer(cp.writer);
                (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log_pages, &copied);
            }
            lk.lock();
        }
    });
    plivon::db::Connection& c = **writer;
    const std::string now = "2026-12-17T12:00:00.000+00:00";
    std::int64_t orders = 0;
    bool failed = false;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    while (!failed && Clock::now() < stop) {
        const std::lock_guard writer(cp.writer);
        if (!c.execute_batch("BEGIN IMMEDIATE")) {
            failed = true;
            break;
        }
        for (int i = 0; i < per_commit && !failed; ++i) failed = !write_raw_order(c, now);
        if (failed || !c.execute_batch("COMMIT")) {
            failed = true;
            break;
        }
        orders += per_commit;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    {
        std::lock_guard lk(cp.mu);
        cp.stop = true;
        cp.cv.notify_one();
    }
    checkpointer.join();
    if (failed) {
        std::fprintf(stderr, "raw: %s\n", c.last_error().text().c_str());
        return 1;
    }
    std::error_code ec;
    const auto log_bytes = std::filesystem::file_size(path.string() + "-wal", ec);
    std::printf("%.1f %llu\n", static_cast<double>(orders) / elapsed,
                static_cast<unsigned long long>(ec ? 0 : (log_bytes / (4096 + 24))));
    return 0;
}

struct RawFigures {
    double orders_per_s = 0;
    double log_pages = 0;  // the largest the log grew to
};

// Runs the raw writer as a process of its own on a new folder and waits for
// its figures (zero when it failed; its reason is on stderr).
RawFigures run_raw(int per_commit, std::chrono::seconds duration) {
    const plivon::test::TempDir folder("-raw");
    int out[2];
    if (::pipe(out) != 0) return {};
    const std::string dir = folder.path().string();
    const std::string per_commit_text = std::to_string(per_commit);
    const std::string seconds_text = std::to_string(duration.count());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "bench_orders", "--raw", dir.c_str(), per_commit_text.c_str(), seconds_text.c_str(),
                nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    RawFigures f;
    if (std::sscanf(text.c_str(), "%lf %lf", &f.orders_per_s, &f.log_pages) != 2) return {};
    return f;
}

void seed(plivon::test::TestServer& server) {
    seed_rows([&](std::string_view sql) { (void)server.pool().execute(sql); });
}

// --insist-pages N: the server's log size past which its restart takes its
// turn among the writers (db::PoolOptions::insist_log_pages), to compare.
int g_insist_log_pages = plivon::db::PoolOptions{}.insist_log_pages;

void BM_TillsTakingOrders(benchmark::State& state) {
    plivon::test::TestServer::Options options;
    options.io_threads = 0;  // one per hardware thread, as in production
    options.nested_borrow_check = false;
    options.pool.insist_log_pages = g_insist_log_pages;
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

        plivon::bench::MachineStalls stalls;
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
                    const auto created = client.post_json("/api/v1/orders", plivon::bench::kOrderCreateBody);
                    if (created.status != 201) {
                        ++f.failures[created.status];
                        f.failure_body = created.body;
                        continue;
                    }
                    const auto answered = Clock::now();
                    f.create_ms.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
                    f.create_spans.emplace_back(start, answered);
                    const auto id = order_id_of(created.body);
                    if (!id) {
                        ++f.failures[0];
                        continue;
                    }
                    start = Clock::now();
                    const auto round = client.post_json("/api/v1/orders/" + *id + "/items",
                                                        plivon::bench::kOrderRoundBody);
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
        stalls.stop();

        std::vector<double> create_ms;
        std::vector<double> round_ms;
        std::int64_t failures = 0;
        // The creates that met no stall of the machine: what the server
        // gives when the machine runs at its speed. Beside them, as the
        // check, the creates that met none of the same stalls moved by half a
        // second, to times that have nothing to do with them: leaving out as
        // many creates does not by itself make p99 smaller.
        std::vector<double> unstalled_create_ms;
        std::vector<double> check_create_ms;
        for (const auto& f : figures) {
            create_ms.insert(create_ms.end(), f.create_ms.begin(), f.create_ms.end());
            for (std::size_t i = 0; i < f.create_spans.size(); ++i) {
                const auto [sent, answered] = f.create_spans[i];
                if (!stalls.met(sent, answered)) unstalled_create_ms.push_back(f.create_ms[i]);
                if (!stalls.met(sent, answered, std::chrono::milliseconds(500)))
                    check_create_ms.push_back(f.create_ms[i]);
            }
            round_ms.insert(round_ms.end(), f.round_ms.begin(), f.round_ms.end());
            for (const auto& [status, n] : f.failures) failures += n;
            if (!f.failure_body.empty()) state.SetLabel(f.failure_body.substr(0, 120));
        }
        const double http_rate = static_cast<double>(round_ms.size()) / seconds;
#ifdef PLIVON_PROFILE_WRITER
        std::printf("%d till%s: %s\n", tills_n, tills_n == 1 ? "" : "s",
                    server.pool().writer().profile_report().c_str());
#endif
        // The ceiling, measured right after the HTTP phase (the machine's
        // load drifts), one order per commit and ten.
        const RawFigures raw = run_raw(1, duration);
        const RawFigures raw10 = run_raw(10, duration);
        const double ratio = raw.orders_per_s > 0 ? http_rate / raw.orders_per_s : 0;
        const double ratio10 = raw10.orders_per_s > 0 ? http_rate / raw10.orders_per_s : 0;
        const double create_p99 = quantile(create_ms, 0.99);
        // A log started over keeps its file's size: the most it held.
        std::error_code size_error;
        const auto server_log_bytes = std::filesystem::file_size(server.pool().path().string() + "-wal", size_error);
        const double server_log_pages = size_error ? 0 : static_cast<double>(server_log_bytes) / (4096 + 24);
        std::printf(
            "%d till%s: %.0f orders/s over HTTP (the server's log at most %.0f pages so far); raw %.0f/s (1 per "
            "commit, log at most %.0f pages), %.0f/s (10 per "
            "commit, log at most %.0f pages); ratio %.2f to raw, %.2f to raw with 10 per commit%s; create p99 %.1f "
            "ms%s\n",
            tills_n, tills_n == 1 ? "" : "s", http_rate, server_log_pages, raw.orders_per_s, raw.log_pages,
            raw10.orders_per_s, raw10.log_pages, ratio, ratio10, tills_n == 16 ? " (target >= 0.50 to raw)" : "",
            create_p99, tills_n == 16 ? " (target < 20 ms)" : "");
        const std::size_t stalled_creates = create_ms.size() - unstalled_create_ms.size();
        std::printf(
            "%d till%s: %s during the HTTP phase; %zu of %zu creates met a stall, create p99 %.1f ms without "
            "them (%.1f ms without the %zu that met the stalls moved by 500 ms)\n",
            tills_n, tills_n == 1 ? "" : "s", stalls.summary().c_str(), stalled_creates, create_ms.size(),
            quantile(unstalled_create_ms, 0.99), quantile(check_create_ms, 0.99),
            create_ms.size() - check_create_ms.size());
        std::fflush(stdout);

        state.counters["orders_per_s"] = http_rate;
        state.counters["raw_orders_per_s"] = raw.orders_per_s;
        state.counters["raw10_orders_per_s"] = raw10.orders_per_s;
        state.counters["ratio_to_raw"] = ratio;
        state.counters["ratio_to_raw10"] = ratio10;
        state.counters["create_p50_ms"] = quantile(create_ms, 0.50);
        state.counters["create_p99_ms"] = create_p99;
        state.counters["create_p99_unstalled_ms"] = quantile(unstalled_create_ms, 0.99);
        state.counters["machine_stalls"] = static_cast<double>(stalls.windows().size());
        state.counters["machine_stalled_ms"] = stalls.stalled_ms();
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

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--raw")
        return raw_child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 3 && std::string_view(argv[1]) == "--insist-pages") {
        g_insist_log_pages = std::atoi(argv[2]);
        std::printf("the server's log restart insists past %d pages\n", g_insist_log_pages);
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
