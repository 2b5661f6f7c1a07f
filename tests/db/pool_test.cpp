// DbPool: connection settings, borrowing order, time-outs, closing, idle and
// lifetime limits, file permissions and awkward paths.

#include "db/pool.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/fifo_mutex.hpp"
#include "db/transaction.hpp"
#include "db_fixtures.hpp"
#include "support/wait.hpp"

namespace plivon::db::testing {
namespace {

using namespace std::chrono_literals;

using test::wait_until;

struct NestedBorrowCheck {
    NestedBorrowCheck() { set_nested_borrow_check(true); }
    ~NestedBorrowCheck() { set_nested_borrow_check(false); }
};

TEST(DbPool, WithTheCheckOnAThreadThatHoldsAConnectionGetsNoSecond) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    NestedBorrowCheck check;
    {
        auto held = must_acquire(*pool);
        auto second = pool->acquire();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, DbErrorKind::nested_borrow);
        // The one-statement conveniences borrow too.
        EXPECT_FALSE(pool->query_scalar<std::int64_t>("SELECT 1"));
        // Another thread is not held back.
        std::thread other([&] { EXPECT_TRUE(pool->query_scalar<std::int64_t>("SELECT 1")); });
        other.join();
        // A connection moved to another owner still counts for this thread.
        PooledConnection moved = std::move(held);
        EXPECT_FALSE(pool->acquire());
    }
    // Given back, the thread may borrow again.
    EXPECT_TRUE(pool->query_scalar<std::int64_t>("SELECT 1"));

    // A committed or rolled-back transaction has given its connection back.
    for (bool commit : {true, false}) {
        auto tx = begin_immediate(*pool);
        ASSERT_TRUE(tx);
        EXPECT_FALSE(pool->acquire());
        ASSERT_TRUE(commit ? tx->commit() : tx->rollback());
        EXPECT_TRUE(pool->query_scalar<std::int64_t>("SELECT 1")) << (commit ? "after commit" : "after rollback");
    }
}

TEST(DbPool, EveryConnectionRunsItsPragmas) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool);
    // Two connections at once, so both the first and a later one are checked.
    auto a = must_acquire(*pool);
    auto b = must_acquire(*pool);
    for (Connection* c : {&*a, &*b}) {
        EXPECT_EQ(c->query_scalar<std::string>("PRAGMA journal_mode").value(), "wal");
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA synchronous").value(), 1);  // NORMAL
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA temp_store").value(), 2);   // MEMORY
        // No mapping of the file (see kConnectPragmas).
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA mmap_size").value(), 0);
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA busy_timeout").value(), 10000);
        // A reader's page cache holds what one read transaction reads (in KiB).
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA cache_size").value(), -8192);
    }
    EXPECT_EQ(pool->size(), 2u);
    // The writer's is larger: it is kept across its own commits.
    auto writer_cache = run_in_transaction(*pool, [](Connection& conn) {
        return conn.query_scalar<std::int64_t>("PRAGMA cache_size");
    });
    ASSERT_TRUE(writer_cache.has_value());
    EXPECT_EQ(*writer_cache, -32768);

    // Foreign keys are enforced.
    ASSERT_TRUE(
        a->execute_batch("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE ch (p_id INTEGER REFERENCES p(id));"));
    auto orphan = a->execute("INSERT INTO ch (p_id) VALUES (?)", 7);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

// The log's frames and how many of them a checkpoint has copied back, as
// the wal-index says (its header's mxFrame, a native 32-bit number at byte
// 16; the checkpoint information's nBackfill at byte 96): read from the file,
// so that looking does not checkpoint the log itself.
// The pool checkpoints the log every this many pages.
constexpr int kCheckpointPagesForTest = 1000;

struct LogState {
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
};
LogState log_state(const std::filesystem::path& db_file) {
    std::ifstream shm(db_file.string() + "-shm", std::ios::binary);
    char index[100] = {};
    if (!shm.read(index, sizeof index)) return {};
    LogState state;
    std::memcpy(&state.frames, index + 16, sizeof state.frames);
    std::memcpy(&state.copied, index + 96, sizeof state.copied);
    return state;
}

// Writers through the pool while readers never stop: the pool's checkpoints
// copy the log back into the database file, and once the readers stop the
// log starts over instead of keeping the size it reached. How far the log
// grows while the readers run depends on the machine's speed (a busy machine
// foils more restarts); that figure is for the benchmarks, not a bound here.
TEST(DbPool, TheLogStaysSmallUnderSteadyWritesAndReads) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    const std::string body(6000, 'x');
    auto write = [&] {
        auto tx = begin_immediate(*pool);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().execute("INSERT INTO t (body) VALUES (?)", body));
        ASSERT_TRUE(tx->commit());
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) (void)pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
        });
    }
    // 8,000 commits of about two pages each: some 16,000 pages, 64 MB of log
    // if nothing were copied back.
    for (int i = 0; i < 8000; ++i) ASSERT_NO_FATAL_FAILURE(write());
    done = true;
    for (auto& t : readers) t.join();

    // With no reader left, the writes that follow see the log copied back
    // whole and start it over: within a few checkpoints' worth of pages the
    // log holds only what was written since, however slow the machine was.
    const int limit = 3 * kCheckpointPagesForTest;
    int written = 0;
    while (log_state(dir / "p.db").frames >= static_cast<std::uint32_t>(kCheckpointPagesForTest) && written < limit) {
        ASSERT_NO_FATAL_FAILURE(write());
        ++written;
    }
    const LogState after = log_state(dir / "p.db");
    EXPECT_LT(after.frames, static_cast<std::uint32_t>(kCheckpointPagesForTest))
        << "the log did not start over after " << written << " commits without readers";
    // What was written reached the database file (some 46 MiB of rows but
    // the last few hundred pages), not just the log.
    EXPECT_GT(std::filesystem::file_size(dir / "p.db"), 40u * 1024 * 1024);
    auto rows = pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 8000 + written);
}

// How many times the log has started over: the checkpoint sequence number in
// its file's header (big-endian, at byte 12), which goes up by one each time
// a writer begins the log again from its start.
std::uint32_t log_restarts(const std::filesystem::path& db_file) {
    std::ifstream wal(db_file.string() + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    if (!wal.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
           std::uint32_t{header[15]};
}

// Writers that never pause (several threads, so a batch always waits) and
// readers with short transactions, as the tills' requests are: the log must
// still start over again and again, and never grow past its bound. A log
// that is started over keeps its file's size (it is written again from its
// start), so the file's size at the end is the most the log ever held.
TEST(DbPool, TheLogStaysUnderItsBoundWhileWritesNeverPause) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    const auto page_size = pool->query_scalar<std::int64_t>("PRAGMA page_size");
    ASSERT_TRUE(page_size);
    const std::string body(6000, 'x');
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(7);
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&] {
            while (!done) {
                if (execute_write(*pool, "INSERT INTO t (body) VALUES (?)", body)) {
                    ++written;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!done) (void)pool->query_scalar<std::int64_t>("SELECT MAX(id) FROM t");
        });
    }
    // Some 2 pages a write: twice the bound at least, and the log started
    // over at least three times meanwhile. A log past its bound ends the
    // wait at once (it would otherwise fill the disk until the deadline).
    const auto bound_bytes = static_cast<std::uintmax_t>(32 + kLogBoundPages * (*page_size + 24));
    const auto log_bytes = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir / "p.db-wal", ec);
        return ec ? std::uintmax_t{0} : size;
    };
    const std::int64_t enough = kLogBoundPages;
    bool cycled = false;
    (void)wait_until(
        [&] {
            cycled = written.load() >= enough && log_restarts(dir / "p.db") >= 3;
            return cycled || log_bytes() > bound_bytes;
        },
        std::chrono::minutes(5));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(cycled) << written.load() << " writes, the log started over " << log_restarts(dir / "p.db") << " times";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(log_bytes(), bound_bytes) << "the log grew past " << kLogBoundPages << " pages";
    auto rows = pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, written.load());
}

// The bound is kept by holding a batch for the checkpoint only when the
// checkpoint can start the log over. While a reader keeps it long (an old
// snapshot held open, or a read marked long), the writes go on past the bound:
// once the insisting restarts have been foiled a few times in a row, or from
// the start for a marked read, no batch waits for a checkpoint any more.
TEST(DbPool, WritesPastTheBoundAreNotHeldForReadersThatKeepTheLogLong) {
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "a read marked long" : "an old snapshot held open");
        TempDir dir;
        auto pool = must_open(dir / "p.db");
        ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
        auto reader = must_acquire(*pool);
        std::optional<DbPool::LongRead> long_read;
        if (marked) long_read.emplace(*pool);
        ASSERT_TRUE(reader->execute_batch("BEGIN"));
        ASSERT_TRUE(reader->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"));

        const std::string body(6000, 'x');
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> failed{0};
        std::thread writer([&] {
            while (!done) {
                if (!execute_write(*pool, "INSERT INTO t (body) VALUES (?)", body)) ++failed;
            }
        });
        const auto past = [&](double share) {
            return wait_until(
                [&] { return log_state(dir / "p.db").frames >= static_cast<std::uint32_t>(share * kLogBoundPages); },
                std::chrono::minutes(2));
        };
        // Batches held while the first insisting restarts were under way
        // (they kept the log near the bound until then) are all there may be.
        const bool reached = past(1.2);
        const std::uint64_t held_then = pool->batches_held_at_bound();
        const bool went_on = reached && past(1.5);
        const std::uint64_t held_after = pool->batches_held_at_bound();
        done = true;
        writer.join();
        ASSERT_TRUE(reader->execute_batch("COMMIT"));
        EXPECT_TRUE(went_on) << "the writes did not go on past the bound: the log holds "
                             << log_state(dir / "p.db").frames << " frames";
        EXPECT_EQ(held_after, held_then) << "batches were held for a checkpoint the reader foils";
        if (marked) {
            EXPECT_EQ(held_after, 0u);
        }
        EXPECT_EQ(failed.load(), 0);
    }
}

// A read marked long (a backup's copy) keeps the log from being copied back
// and started over while it lasts; once it ends, a checkpoint comes at once,
// not only after hundreds more pages of writes, and the next write starts the
// log over.
TEST(DbPool, TheLogStartsOverOnceAMarkedLongReadEnds) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    const std::string body(6000, 'x');
    auto write = [&](const std::string& text) {
        auto tx = begin_immediate(*pool);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().execute("INSERT INTO t (body) VALUES (?)", text));
        ASSERT_TRUE(tx->commit());
    };
    {
        auto reader = must_acquire(*pool);
        const DbPool::LongRead long_read(*pool);
        ASSERT_TRUE(reader->execute_batch("BEGIN"));
        ASSERT_TRUE(reader->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"));
        // Some 3,500 frames: past the size at which a checkpoint insists.
        for (int i = 0; i < 1000; ++i) write(body);
        const LogState during = log_state(dir / "p.db");
        EXPECT_GT(during.frames, 1500u);
        EXPECT_LT(during.copied, 100u);  // nothing past the reader's snapshot
        ASSERT_TRUE(reader->execute_batch("COMMIT"));
    }
    // No write comes: only the end of the mark can bring the checkpoint.
    EXPECT_TRUE(wait_until([&] {
        const LogState after = log_state(dir / "p.db");
        return after.frames > 0 && after.copied == after.frames;
    }));
    write("y");
    EXPECT_LT(log_state(dir / "p.db").frames, 100u);
}

TEST(DbPool, AtMostMaxConnectionsAndIdleOnesAreReused) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_connections = 5, .acquire_timeout = 100ms});
    std::vector<PooledConnection> held;
    held.reserve(5);
    for (int i = 0; i < 5; ++i) held.push_back(must_acquire(*pool));
    EXPECT_EQ(pool->size(), 5u);
    auto sixth = pool->acquire();
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().kind, DbErrorKind::pool_timed_out);
    held.clear();
    EXPECT_EQ(pool->size(), 5u);
    EXPECT_EQ(pool->num_idle(), 5u);
    {
        auto again = must_acquire(*pool);
    }
    EXPECT_EQ(pool->size(), 5u);  // reused, not a sixth
}

TEST(DbPool, TimesOutWithTheSpecifiedText) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_connections = 1, .acquire_timeout = 150ms});
    auto held = must_acquire(*pool);
    const auto start = std::chrono::steady_clock::now();
    auto second = pool->acquire();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, DbErrorKind::pool_timed_out);
    EXPECT_EQ(second.error().text(), "pool timed out while waiting for an open connection");
    EXPECT_GE(waited, 150ms);
    EXPECT_EQ(pool->num_waiting(), 0u);  // the timed-out borrower left the queue
}

TEST(DbPool, WaitingBorrowersAreServedInArrivalOrder) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_connections = 1});
    std::optional<PooledConnection> held(must_acquire(*pool));

    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            auto conn = pool->acquire();
            ASSERT_TRUE(conn) << conn.error().text();
            std::lock_guard lk(m);
            order.push_back(i);
        });
        // Each borrower is queued before the next one starts.
        ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == static_cast<std::size_t>(i + 1); }));
    }
    held.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(DbPool, ASlowBorrowIsLoggedAsAWarning) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_connections = 1, .slow_acquire_threshold = 20ms});
    log::Capture capture;
    std::optional<PooledConnection> held(must_acquire(*pool));
    std::thread waiter([&] {
        auto c = pool->acquire();
        EXPECT_TRUE(c);
    });
    ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == 1; }));
    std::this_thread::sleep_for(60ms);
    held.reset();
    waiter.join();
    EXPECT_EQ(capture.count("slow acquire: waited"), 1u);
    {
        auto quick = must_acquire(*pool);
    }
    EXPECT_EQ(capture.count("slow acquire: waited"), 1u);
}

TEST(DbPool, CloseFailsWaitersAndWaitsForBorrowedConnections) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_connections = 1});
    std::optional<PooledConnection> held(must_acquire(*pool));

    std::optional<DbError> waiter_error;
    std::thread waiter([&] {
        auto c = pool->acquire();
        if (!c) waiter_error = c.error();
    });
    ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == 1; }));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool->close();
        closed = true;
    });
    waiter.join();
    ASSERT_TRUE(waiter_error);
    EXPECT_EQ(waiter_error->kind, DbErrorKind::pool_closed);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(closed);  // still waiting for the borrowed connection
    held.reset();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(pool->size(), 0u);
    auto after = pool->acquire();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "attempted to acquire a connection on a closed pool");
}

TEST(DbPool, IdleConnectionsAreClosedAfterTheIdleTime) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.idle_timeout = 50ms});
    {
        auto c = must_acquire(*pool);
    }
    // The connection that open_pool checked may have been reaped already.
    EXPECT_LE(pool->size(), 1u);
    ASSERT_TRUE(wait_until([&] { return pool->size() == 0; }));
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get().query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
}

TEST(DbPool, ConnectionsAreReplacedAfterTheirLifetime) {
    TempDir dir;
    auto pool = must_open(dir / "p.db", PoolOptions{.max_lifetime = 80ms});
    {
        auto c = must_acquire(*pool);
        ASSERT_TRUE(c->execute_batch("CREATE TEMP TABLE marker (x)"));
    }
    {
        auto c = must_acquire(*pool);  // same connection: the temp table is there
        EXPECT_TRUE(c->query_one<std::int64_t>("SELECT COUNT(*) FROM temp.marker"));
    }
    std::this_thread::sleep_for(120ms);
    auto c = must_acquire(*pool);
    auto gone = c->query_one<std::int64_t>("SELECT COUNT(*) FROM temp.marker");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "error returned from database: (code: 1) no such table: temp.marker");
}

TEST(DbPool, AConnectionGivenBackInsideATransactionIsRolledBack) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a INTEGER)"));
    {
        auto c = must_acquire(*pool);
        ASSERT_TRUE(c->execute("BEGIN IMMEDIATE"));
        ASSERT_TRUE(c->execute("INSERT INTO t (a) VALUES (?)", 1));
        EXPECT_TRUE(c->in_transaction());
    }  // dropped without COMMIT
    EXPECT_EQ(pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
    // The write lock was released: another writer starts at once.
    auto other = must_acquire(*pool);
    auto other2 = must_acquire(*pool);
    ASSERT_TRUE(other2->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other2->execute("COMMIT"));
}

TEST(DbPool, BeginImmediateOnABorrowedConnectionWaitsForTheWriter) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a INTEGER)"));
    auto first = must_acquire(*pool);
    ASSERT_TRUE(first->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(first->execute("INSERT INTO t (a) VALUES (1)"));

    std::atomic<bool> second_began{false};
    std::thread second([&] {
        auto c = must_acquire(*pool);
        auto began = c->execute("BEGIN IMMEDIATE");  // waits in the busy handler
        ASSERT_TRUE(began) << began.error().text();
        second_began = true;
        // It sees the first writer's committed row.
        EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
        EXPECT_TRUE(c->execute("INSERT INTO t (a) VALUES (2)"));
        EXPECT_TRUE(c->execute("COMMIT"));
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_began);
    ASSERT_TRUE(first->execute("COMMIT"));
    second.join();
    EXPECT_TRUE(second_began);
    EXPECT_EQ(first->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 2);
}

TEST(DbPool, ManyThreadsShareFewConnections) {
    TempDir dir;
    auto pool = must_open(dir / "p.db");
    ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a INTEGER)"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    threads.reserve(12);
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto c = pool->acquire();
                if (!c) {
                    ++failures;
                    continue;
                }
                std::lock_guard writer(pool->writer_lock());
                if (!(*c)->execute("INSERT INTO t (a) VALUES (?)", t * 1000 + i)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(pool->size(), 5u);
    EXPECT_EQ(pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 600);
}

TEST(DbPool, OpenFailsOnAFileThatIsNotADatabase) {
    TempDir dir;
    const auto path = dir / "junk.db";
    const std::string junk(4096, 'x');
    write_file(path, junk);
    auto pool = open_pool(path);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "error returned from database: (code: 26) file is not a database");
    EXPECT_EQ(read_file(path), junk);
}

TEST(DbPool, OpenFailsWhenTheFolderIsMissing) {
    TempDir dir;
    auto pool = open_pool(dir / "missing" / "p.db");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "error returned from database: (code: 14) unable to open database file");
}

TEST(DbPool, DatabaseAndSideFilesAreCreatedPrivate) {
    for (mode_t mask : {0000, 0022, 0277}) {
        TempDir dir;
        const mode_t previous = ::umask(mask);
        auto pool = open_pool(dir / "p.db");
        ::umask(previous);
        ASSERT_TRUE(pool) << pool.error();
        ASSERT_TRUE((*pool)->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1);"));
        for (const char* name : {"p.db", "p.db-wal", "p.db-shm"}) {
            ASSERT_TRUE(fs::exists(dir / name)) << name;
            EXPECT_EQ(file_mode(dir / name), 0600u) << name << " with umask " << std::oct << mask;
        }
    }
}

TEST(DbPool, PathsWithQuotesHashPercentAndQuestionMarkAreUsedLiterally) {
    TempDir dir("-it's #1 100% ?ok");
    // A file name that looks like a URI stays a plain relative name too.
    for (const fs::path& path : {dir / "a'b#c%25d?mode=ro.db", dir / "file:x.db"}) {
        auto pool = must_open(path);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1);"));
        pool->close();
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // A relative name that starts with "file:" is not read as a URI either.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    {
        auto pool = must_open("file:rel.db?mode=memory");
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1);"));
        pool->close();
    }
    fs::current_path(cwd);
    // Nothing was created under a decoded or truncated name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a'b#c%25d?mode=ro.db", "file:rel.db?mode=memory", "file:x.db"}));
}

TEST(FifoMutex, HandsTheLockOverInArrivalOrder) {
    FifoMutex mutex;
    mutex.lock();
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            ++started;
            std::lock_guard lk(mutex);
            std::lock_guard ok(m);
            order.push_back(i);
        });
        ASSERT_TRUE(wait_until([&] { return started == i + 1; }));
        std::this_thread::sleep_for(10ms);  // let it queue
    }
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock_for(10ms));
    mutex.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace plivon::db::testing
