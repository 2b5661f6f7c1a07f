// Database layer benchmarks.
//
//   OpenAndMigrateNew      open_pool + run_migrations on a new file (target < 300 ms)
//   InitPoolCurrent        init_pool on a current database: open, checkpoint,
//                          compare the 76 checksums (target < 50 ms)
//   OrderInsertRaw         the ceiling: one sqlite3 connection, one prepared
//                          INSERT, BEGIN IMMEDIATE / INSERT / COMMIT per row
//   OrderInsertPool        the same through the pool: borrow, BEGIN IMMEDIATE,
//                          INSERT, COMMIT, give back (items/s = transactions/s)
//   OrderInsertPoolThreads the same from several threads, writers queued on
//                          the pool's writer lock (writer_lock:1) or left to
//                          SQLite's busy handler (writer_lock:0)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plivon::db;

// The static initialiser runs on the first call only, so the folder is emptied once and later
// calls just return the path. The process id keeps simultaneous runs apart, and remove_all clears
// what an earlier process with the same id may have left.
fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / fmt::format("plivon-db-bench-{}", ::getpid());
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// Two 64-bit draws fill the 122 random bits. The literal 4 is the version digit, and 0x8000 | 14
// bits sets the variant: a top half-word of 0xffff is masked to 0x3fff and becomes 0xbfff, so that
// group starts with 8, 9, a or b.
std::string uuid4(std::mt19937_64& rng) {
    const std::uint64_t a = rng(), b = rng();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

void BM_OpenAndMigrateNew(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        // A fresh name per iteration, so that every pass migrates an empty file.
        const fs::path path = bench_dir() / fmt::format("new-{}.db", n++);
        auto pool = open_pool(path);
        if (!pool) {
            state.SkipWithError(pool.error().c_str());
            return;
        }
        if (auto ok = run_migrations(**pool); !ok) {
            state.SkipWithError(ok.error().c_str());
            return;
        }
        // Closing and deleting are kept out of the measured time. The pool is closed and released
        // before its files are removed, and the deletion keeps the folder from growing with every
        // iteration.
        state.PauseTiming();
        (*pool)->close();
        pool->reset();
        remove_database_files(path);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenAndMigrateNew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InitPoolCurrent(benchmark::State& state) {
    const fs::path dir = bench_dir() / "current";
    fs::create_directories(dir);
    {
        // This first, untimed call brings the database up to date; the scope drops its pool before
        // the loop, so each timed call opens an existing, current file.
        auto pool = init_pool(dir);
        if (!pool) {
            state.SkipWithError(pool.error().c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto pool = init_pool(dir);
        if (!pool) {
            state.SkipWithError(pool.error().c_str());
            return;
        }
        state.PauseTiming();
        (*pool)->close();
        pool->reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitPoolCurrent)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// An order row of 20 columns, as the order route writes it.
constexpr std::string_view kInsertOrder =
    "INSERT INTO orders (id, business_id, outlet_id, table_id, customer_id, order_number, status, subtotal, "
    "discount_type, discount_value, discount_amount, total_tax_amount, total_amount, tax_breakdown, notes, "
    "loyalty_points_redeemed, loyalty_discount_amount, created_by_member_biz_id, business_date, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Starts from an empty file even if the benchmark library calls the same benchmark again with a
// larger iteration count. The three seeded rows are the parents whose ids "biz-1" and "out-1" each
// inserted order carries. Returns null when any step fails.
std::shared_ptr<DbPool> order_database(const std::string& name) {
    const fs::path path = bench_dir() / name;
    remove_database_files(path);
    auto pool = open_pool(path);
    if (!pool || !run_migrations(**pool)) return nullptr;
    auto seeded = (*pool)->execute_batch(
        "INSERT INTO organizations (id, name) VALUES ('org-1', 'Org');"
        "INSERT INTO businesses (id, organization_id, name, business_type) "
        "VALUES ('biz-1', 'org-1', 'Biz', 'restaurant');"
        "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main');");
    if (!seeded) return nullptr;
    return *pool;
}

// Passes the values in the column order of kInsertOrder; the two std::nullopt are table_id and
// customer_id. The raw benchmark binds the same values by hand, so a change here must be made
// there too or the two figures stop being comparable.
template <class Exec>
bool insert_order(Exec&& exec, std::mt19937_64& rng, std::int64_t n) {
    const std::string id = uuid4(rng);
    return exec(kInsertOrder, id, "biz-1", "out-1", std::nullopt, std::nullopt, fmt::format("A-{}", n), "open", 240.0,
                "fixed", 0.0, 0.0, 12.0, 252.0, R"({"5":12.0})", "no onions", 0, 0.0, "member-1", "2025-01-15",
                "2025-01-15T12:34:56.789Z");
}

void BM_OrderInsertRaw(benchmark::State& state) {
    const fs::path path = bench_dir() / "raw.db";
    // Only the prepared file is wanted: the returned pool is a temporary that is gone once the
    // condition has been evaluated, and a plain connection opens the file next.
    if (!order_database("raw.db")) {
        state.SkipWithError("could not prepare the database");
        return;
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's per-connection locking, which is allowed because this one thread
    // is the connection's only user.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, std::string(kConnectPragmas).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    // Prepared once and reused, so parsing the SQL is not part of an iteration. The length is
    // passed because a string_view does not promise a terminating zero.
    sqlite3_prepare_v2(db, kInsertOrder.data(), static_cast<int>(kInsertOrder.size()), &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    std::mt19937_64 rng(1);
    std::int64_t n = 0;
    for (auto _ : state) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        const std::string id = uuid4(rng);
        const std::string number = fmt::format("A-{}", n++);
        // SQLITE_STATIC tells SQLite not to copy the text, so id and number must stay alive until
        // the insert has been stepped; both are locals of the same iteration and are bound anew in
        // the next one.
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "biz-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "out-1", -1, SQLITE_STATIC);
        sqlite3_bind_null(insert, 4);
        sqlite3_bind_null(insert, 5);
        sqlite3_bind_text(insert, 6, number.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, "open", -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 8, 240.0);
        sqlite3_bind_text(insert, 9, "fixed", -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 10, 0.0);
        sqlite3_bind_double(insert, 11, 0.0);
        sqlite3_bind_double(insert, 12, 12.0);
        sqlite3_bind_double(insert, 13, 252.0);
        sqlite3_bind_text(insert, 14, R"({"5":12.0})", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 15, "no onions", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 16, 0);
        sqlite3_bind_double(insert, 17, 0.0);
        sqlite3_bind_text(insert, 18, "member-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 19, "2025-01-15", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 20, "2025-01-15T12:34:56.789Z", -1, SQLITE_STATIC);
        // An INSERT without RETURNING gives no rows, so SQLITE_DONE is its success code. The
        // break, unlike a return, still reaches the finalize calls below.
        if (sqlite3_step(insert) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(insert);
        sqlite3_step(commit);
        sqlite3_reset(commit);
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close_v2(db);
}
// Rates are taken from wall-clock time, since a commit may spend much of its time waiting for the
// disk, which CPU time would not show.
BENCHMARK(BM_OrderInsertRaw)->UseRealTime()->MinTime(2.0);

bool pooled_transaction(DbPool& pool, std::mt19937_64& rng, std::int64_t n) {
    auto conn = pool.acquire();
    if (!conn) return false;
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through at the INSERT.
    if (!(*conn)->execute("BEGIN IMMEDIATE")) return false;
    const bool ok = insert_order(
        [&](std::string_view sql, const auto&... args) { return (*conn)->execute(sql, args...).has_value(); }, rng, n);
    if (!ok) return false;
    return (*conn)->execute("COMMIT").has_value();
}

void BM_OrderInsertPool(benchmark::State& state) {
    auto pool = order_database("pool.db");
    if (!pool) {
        state.SkipWithError("could not prepare the database");
        return;
    }
    std::mt19937_64 rng(2);
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!pooled_transaction(*pool, rng, n++)) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderInsertPool)->UseRealTime()->MinTime(2.0);

// Shared by all threads of one run: setup fills it before they start and teardown empties it after
// they finish, so the pointer itself needs no lock.
std::shared_ptr<DbPool> g_threads_pool;
std::atomic<std::int64_t> g_threads_n{0};

// Both writer_lock settings with the same thread count use one file name, for example
// threads-4.db; order_database deletes the file first, so the second setting does not inherit the
// rows of the first.
void threads_setup(const benchmark::State& state) {
    g_threads_pool = order_database(fmt::format("threads-{}.db", state.threads()));
}
void threads_teardown(const benchmark::State&) {
    if (g_threads_pool) g_threads_pool->close();
    g_threads_pool.reset();
}

void BM_OrderInsertPoolThreads(benchmark::State& state) {
    if (!g_threads_pool) {
        state.SkipWithError("could not prepare the database");
        return;
    }
    // Each thread gets its own seed, 100 for thread 0 and 103 for thread 3. Equal seeds would
    // produce the same ids in every thread and the inserts would collide.
    std::mt19937_64 rng(100 + state.thread_index());
    DbPool& pool = *g_threads_pool;
    const bool queue_writers = state.range(0) != 0;
    for (auto _ : state) {
        // Created unlocked and locked only in queueing mode. It is released at the end of the
        // iteration, after the COMMIT, so the time spent waiting for the lock is part of the
        // measurement.
        std::unique_lock writer(pool.writer_lock(), std::defer_lock);
        if (queue_writers) writer.lock();
        // The atomic counter hands each transaction a different order number across all threads.
        if (!pooled_transaction(pool, rng, g_threads_n++)) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderInsertPoolThreads)
    ->Setup(threads_setup)
    ->Teardown(threads_teardown)
    ->ArgName("writer_lock")
    ->Arg(1)
    ->Arg(0)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing after the results are out.
    fs::remove_all(bench_dir(), ec);
    return 0;
}
