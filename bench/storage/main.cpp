// Writers under contention: sixteen threads each commit 2,000 transactions
// that write one row, one audit row and one outbox row. Compares the
// in-process writer lock (writers queue in arrival order) with SQLite's busy
// handler alone, reporting transactions per second and the p99 time a writer
// waited for its transaction to begin.
// Usage: bench_storage [threads] [transactions-per-thread]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "base/ids.hpp"
#include "db/sqlite.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"

using namespace plivon;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long writers wait for a transaction and how many they finish, once for each way of
// queueing. main calls run twice, and each call gets a new database in its own temporary
// directory, so the second starts as empty as the first. Threads record waits in vectors of their
// own, which are merged and sorted after the join; only the failure count is shared while they
// run.
struct Result {
    double tx_per_second;
    double p50_wait_ms;
    double p99_wait_ms;
    double max_wait_ms;
    int failures;
};

// Writes on the transaction the caller has already opened and leaves its end to the caller, also
// when it returns false. Thread 3, transaction 7 stores 300007; values stay distinct while i is
// below 100,000.
bool write_one(db::Connection& conn, int thread, int i) {
    const std::string id = base::new_uuid_v4();
    if (!conn.execute("INSERT INTO app_settings (key, value) VALUES (?, ?)", id, std::to_string(thread * 100000 + i)))
        return false;
    if (!audit::write_audit_log(conn, {"b1", std::nullopt, "setting", id, "created"})) return false;
    return outbox::record_sync_operation(conn, "setting", id, "upsert").has_value();
}

Result run(bool writer_lock, int threads, int per_thread) {
    const auto dir = std::filesystem::temp_directory_path() / ("plivon-bench-" + base::random_hex(6));
    std::filesystem::create_directories(dir);
    auto pool = db::init_pool(dir).value();
    // Sized before the threads start and not resized afterwards, so each thread can fill its own
    // element without a lock.
    std::vector<std::vector<double>> waits(static_cast<std::size_t>(threads));
    std::atomic<int> failures{0};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto& w = waits[static_cast<std::size_t>(t)];
            w.reserve(static_cast<std::size_t>(per_thread));
            for (int i = 0; i < per_thread; ++i) {
                const auto asked = Clock::now();
                if (writer_lock) {
                    auto tx = db::begin_immediate(*pool);
                    w.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                    // The chain stops at the first step that fails, so a transaction adds at most
                    // one failure.
                    if (!tx || !write_one(tx->conn(), t, i) || !tx->commit()) ++failures;
                } else {
                    auto conn = pool->acquire();
                    // BEGIN IMMEDIATE asks for SQLite's write lock at once, so the contention
                    // shows up here and not at the first insert. A begin that fails adds no wait
                    // sample.
                    if (!conn || !(*conn)->execute_batch("BEGIN IMMEDIATE")) {
                        ++failures;
                        continue;
                    }
                    w.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                    if (!write_one(**conn, t, i) || !(*conn)->execute_batch("COMMIT")) {
                        ++failures;
                        (void)(*conn)->execute_batch("ROLLBACK");
                    }
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    // Takes the sample at the truncated index: with 32,000 waits, p99 is 0.99 x 31,999 =
    // 31,679.01, so element 31,679.
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
    };
    // Closed first, so that the directory is not removed under an open database.
    pool->close();
    std::filesystem::remove_all(dir);
    // The rate counts attempted transactions: 16 x 2,000 in 4 seconds gives 8,000, whatever the
    // number of failures.
    return {static_cast<double>(threads) * per_thread / seconds, pct(0.5), pct(0.99), all.empty() ? 0 : all.back(),
            failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const int per_thread = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::printf("%d threads x %d transactions (row + audit row + outbox row)\n", threads, per_thread);
    for (bool lock : {true, false}) {
        const Result r = run(lock, threads, per_thread);
        std::printf("%-22s %8.0f tx/s   wait p50 %7.3f ms   p99 %8.3f ms   max %8.1f ms   failures %d\n",
                    lock ? "writer lock" : "busy handler only", r.tx_per_second, r.p50_wait_ms, r.p99_wait_ms,
                    r.max_wait_ms, r.failures);
    }
}
