// The writer's batches: writes queued behind an open transaction run in its
// batch, each undone alone when it fails, all answered only after the one
// commit; a failed commit or a statement that ends the transaction fails the
// writes it took with it and no others; a write inside a write fails at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "db/transaction.hpp"
#include "db/writer.hpp"
#include "db_fixtures.hpp"
#include "outbox/push_store.hpp"
#include "runtime/kv.hpp"
#include "runtime/sync_cursors.hpp"
#include "support/wait.hpp"

namespace plivon::db::testing {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

using Outcome = std::expected<int, std::string>;

std::string to_text(const DbError& e) { return e.text(); }

class WriteBatches : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = must_open(dir_ / "w.db");
        ASSERT_TRUE(pool_);
        ASSERT_TRUE(
            pool_->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT NOT NULL);"
                                 "CREATE TABLE refused (who TEXT);"
                                 "CREATE TRIGGER refuse_abort BEFORE INSERT ON refused WHEN NEW.who = 'abort' "
                                 "  BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
                                 "CREATE TRIGGER refuse_rollback BEFORE INSERT ON refused WHEN NEW.who = 'rollback' "
                                 "  BEGIN SELECT RAISE(ROLLBACK, 'whole transaction refused'); END;"));
    }

    // Rows of t, by who wrote them, read on a pooled connection.
    std::vector<std::string> rows() {
        return pool_->query_all<std::string>("SELECT who FROM t ORDER BY id").value_or(std::vector<std::string>{"?"});
    }

    // A closure write of one row, on its own thread; `extra` runs after the
    // insert inside the same write.
    std::future<Outcome> write_async(std::string who, std::function<Outcome(Connection&)> extra = nullptr) {
        return std::async(std::launch::async, [this, who = std::move(who), extra = std::move(extra)] {
            return run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
                ran_on_[who] = std::this_thread::get_id();
                if (auto ok = c.execute("INSERT INTO t (who) VALUES (?)", who); !ok)
                    return std::unexpected(ok.error().text());
                if (extra) return extra(c);
                return 1;
            });
        });
    }

    // Waits until `n` writes queue behind the open batch.
    void wait_queued(std::size_t n) {
        ASSERT_TRUE(wait_until([&] { return pool_->writer().queued() == n; })) << pool_->writer().queued();
    }

    TempDir dir_;
    std::shared_ptr<DbPool> pool_;
    std::map<std::string, std::thread::id> ran_on_;  // written before the batch's commit, read after
};

TEST_F(WriteBatches, QueuedWritesJoinTheOpenBatchAndAreAnsweredAfterItsCommit) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('first')"));

    auto closure = write_async("closure");
    wait_queued(1);
    // A write by its own thread queues behind it, and keeps its turn open
    // until the test lets it go.
    std::promise<void> inside;
    std::promise<void> let_go;
    auto own = std::async(std::launch::async, [&]() -> Outcome {
        auto tx = begin_immediate(*pool_);
        if (!tx) return std::unexpected(tx.error().text());
        // It sees the writes of the batch before it.
        auto seen = tx->conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t");
        if (auto ok = tx->conn().execute("INSERT INTO t (who) VALUES ('own')"); !ok)
            return std::unexpected(ok.error().text());
        inside.set_value();
        let_go.get_future().wait();
        if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().text());
        return static_cast<int>(seen.value_or(-1));
    });
    wait_queued(2);

    std::thread::id committer;
    auto committed = std::async(std::launch::async, [&] {
        committer = std::this_thread::get_id();
        return first->commit();
    });
    inside.get_future().wait();
    // Both earlier writes are done but not committed: nobody is answered yet
    // and a reader sees nothing.
    EXPECT_EQ(committed.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(closure.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(rows(), std::vector<std::string>{});

    let_go.set_value();
    EXPECT_TRUE(committed.get());
    EXPECT_EQ(closure.get(), Outcome(1));
    EXPECT_EQ(own.get(), Outcome(2));
    EXPECT_EQ(rows(), (std::vector<std::string>{"first", "closure", "own"}));
    // The queued closure ran on the thread that held the batch, not its own.
    EXPECT_EQ(ran_on_["closure"], committer);
    EXPECT_EQ(pool_->writer().queued(), 0u);
}

TEST_F(WriteBatches, ALoneWriteRunsOnTheCallingThread) {
    std::thread::id ran;
    auto r = run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
        ran = std::this_thread::get_id();
        if (!c.execute("INSERT INTO t (who) VALUES ('alone')")) return std::unexpected("insert");
        return 7;
    });
    EXPECT_EQ(r, Outcome(7));
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(rows(), std::vector<std::string>{"alone"});
}

// A write that fails in any of these ways undoes its own rows only; the
// writes before and after it in the same batch are committed.
TEST_F(WriteBatches, AFailingWriteUndoesOnlyItsOwnRows) {
    struct Case {
        const char* name;
        std::function<Outcome(Connection&)> extra;  // runs after the failing write's own insert
        std::string error;                          // what its caller gets
    };
    const std::vector<Case> cases = {
        {"returns an error", [](Connection&) -> Outcome { return std::unexpected("refused by the body"); },
         "refused by the body"},
        {"statement refused by a trigger",
         [](Connection& c) -> Outcome {
             if (auto ok = c.execute("INSERT INTO refused (who) VALUES ('abort')"); !ok)
                 return std::unexpected(ok.error().text());
             return 1;
         },
         "error returned from database: (code: 1811) refused by the test"},
        {"unique violation",
         [](Connection& c) -> Outcome {
             if (auto ok = c.execute("INSERT INTO t (id, who) VALUES (1, 'dup')"); !ok)
                 return std::unexpected(ok.error().text());
             return 1;
         },
         "error returned from database: (code: 1555) UNIQUE constraint failed: t.id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_in_transaction(*pool_, to_text, [](Connection& conn) -> Outcome {
            if (auto ok = conn.execute_batch("DELETE FROM t"); !ok) return std::unexpected(ok.error().text());
            return 1;
        }));
        auto first = begin_immediate(*pool_);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->conn().execute("INSERT INTO t (id, who) VALUES (1, 'before')"));
        auto failing = write_async("failing", c.extra);
        wait_queued(1);
        auto after = write_async("after");
        wait_queued(2);
        ASSERT_TRUE(first->commit());
        EXPECT_EQ(failing.get(), Outcome(std::unexpected(c.error)));
        EXPECT_EQ(after.get(), Outcome(1));
        EXPECT_EQ(rows(), (std::vector<std::string>{"before", "after"}));
    }
}

TEST_F(WriteBatches, AThrowingWriteIsUndoneAndItsCallerGetsTheException) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    auto throwing = std::async(std::launch::async, [&] {
        return run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
            (void)c.execute("INSERT INTO t (who) VALUES ('throwing')");
            throw std::runtime_error("thrown inside the write");
        });
    });
    wait_queued(1);
    auto after = write_async("after");
    wait_queued(2);
    ASSERT_TRUE(first->commit());
    EXPECT_THROW((void)throwing.get(), std::runtime_error);
    EXPECT_EQ(after.get(), Outcome(1));
    EXPECT_EQ(rows(), std::vector<std::string>{"after"});
}

// Transactions run by their own threads: rolled back, or dropped open (an
// early return), they undo their own rows and hand the batch on.
TEST_F(WriteBatches, ATransactionRolledBackOrDroppedInABatchUndoesOnlyItself) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "rolled back");
        ASSERT_TRUE(pool_->execute_batch("DELETE FROM t"));
        auto first = begin_immediate(*pool_);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('before')"));
        auto undone = std::async(std::launch::async, [&] {
            auto tx = begin_immediate(*pool_);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(tx->conn().execute("INSERT INTO t (who) VALUES ('undone')"));
            if (!drop) {
                EXPECT_TRUE(tx->rollback());
            }
        });
        wait_queued(1);
        auto after = write_async("after");
        wait_queued(2);
        ASSERT_TRUE(first->commit());
        undone.get();
        EXPECT_EQ(after.get(), Outcome(1));
        EXPECT_EQ(rows(), (std::vector<std::string>{"before", "after"}));
    }
}

// A write that undoes itself after seeing the batch's earlier writes (a
// conditional update that found its row already taken, say) is answered only
// once the batch is committed: what it reads next on a pooled connection
// finds the writes it decided by, as after a transaction of its own.
TEST_F(WriteBatches, AWriteThatUndidItselfIsAnsweredAfterItsBatchCommits) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('first')"));
    auto closure = write_async("closure");
    wait_queued(1);
    auto undone = std::async(std::launch::async, [&]() -> std::pair<std::int64_t, std::vector<std::string>> {
        auto tx = begin_immediate(*pool_);
        if (!tx) return {-1, {}};
        const auto seen = tx->conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1);
        if (!tx->rollback()) return {-2, {}};
        return {seen, rows()};
    });
    wait_queued(2);
    std::promise<void> inside;
    std::promise<void> let_go;
    auto last = std::async(std::launch::async, [&]() -> Outcome {
        auto tx = begin_immediate(*pool_);
        if (!tx) return std::unexpected(tx.error().text());
        if (auto ok = tx->conn().execute("INSERT INTO t (who) VALUES ('last')"); !ok)
            return std::unexpected(ok.error().text());
        inside.set_value();
        let_go.get_future().wait();
        if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().text());
        return 1;
    });
    wait_queued(3);
    auto committed = std::async(std::launch::async, [&] { return first->commit(); });
    inside.get_future().wait();
    // The undone write has ended, but its batch is still open behind it.
    EXPECT_EQ(undone.wait_for(50ms), std::future_status::timeout);
    let_go.set_value();
    EXPECT_TRUE(committed.get());
    EXPECT_EQ(last.get(), Outcome(1));
    EXPECT_EQ(closure.get(), Outcome(1));
    const auto [seen, read_after] = undone.get();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(read_after, (std::vector<std::string>{"first", "closure", "last"}));
}

// A deferred foreign key is checked at COMMIT: the batch's commit fails, and
// every write of the batch is told so; none is reported done.
TEST_F(WriteBatches, AFailedCommitFailsEveryWriteOfTheBatch) {
    ASSERT_TRUE(pool_->execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('first')"));
    auto orphan = write_async("orphan", [](Connection& c) -> Outcome {
        if (auto ok = c.execute("INSERT INTO child (parent_id) VALUES (42)"); !ok)
            return std::unexpected(ok.error().text());
        return 1;
    });
    wait_queued(1);
    auto other = write_async("other");
    wait_queued(2);
    auto committed = first->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().primary_code(), SQLITE_CONSTRAINT) << committed.error().text();
    const std::string fk = "error returned from database: (code: 787) FOREIGN KEY constraint failed";
    EXPECT_EQ(orphan.get(), Outcome(std::unexpected(fk)));
    EXPECT_EQ(other.get(), Outcome(std::unexpected(fk)));
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM child").value(), 0);
    // The writer goes on with the next batch.
    EXPECT_EQ(write_async("later").get(), Outcome(1));
    EXPECT_EQ(rows(), std::vector<std::string>{"later"});
}

// A statement that ends the whole transaction takes the batch's earlier
// writes with it: they are told they failed (never that they were kept), and
// the writes still queued go on in a new batch.
TEST_F(WriteBatches, AStatementThatEndsTheTransactionFailsOnlyTheWritesItTookWithIt) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('first')"));
    auto ender = write_async("ender", [](Connection& c) -> Outcome {
        if (auto ok = c.execute("INSERT INTO refused (who) VALUES ('rollback')"); !ok)
            return std::unexpected(ok.error().text());
        return 1;
    });
    wait_queued(1);
    auto queued = write_async("queued");
    wait_queued(2);
    auto committed = first->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().primary_code(), SQLITE_CONSTRAINT) << committed.error().text();
    EXPECT_EQ(ender.get(),
              Outcome(std::unexpected("error returned from database: (code: 1811) whole transaction refused")));
    EXPECT_EQ(queued.get(), Outcome(1));
    EXPECT_EQ(rows(), std::vector<std::string>{"queued"});
}

// A reply tells a full disk by the count of the thread that asked for the
// write, so a closure run by the thread holding the writer connection must
// count its failures on its caller's thread too.
TEST_F(WriteBatches, ADiskFullMetOnTheHoldersThreadCountsOnTheCallersThread) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute_batch("PRAGMA max_page_count = 1"));

    auto caller = std::async(std::launch::async, [this] {
        const std::uint64_t before = disk_full_failures_on_this_thread();
        auto outcome = run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
            ran_on_["big"] = std::this_thread::get_id();
            if (auto ok = c.execute("INSERT INTO t (who) VALUES (?)", std::string(200000, 'x')); !ok)
                return std::unexpected(ok.error().text());
            return 1;
        });
        return std::pair{std::move(outcome), disk_full_failures_on_this_thread() - before};
    });
    wait_queued(1);
    // The commit runs the queued closure on this thread. A full disk may end
    // the whole transaction, so this write's own outcome is not the point.
    const auto committer = std::this_thread::get_id();
    (void)first->commit();
    auto [outcome, counted] = caller.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(ran_on_["big"], committer);
    EXPECT_GE(counted, 1u) << "the disk-full failure was not counted on the caller's thread";
    EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(WriteBatches, AWriteInsideAWriteFailsAtOnce) {
    set_nested_borrow_check(true);
    {
        auto tx = begin_immediate(*pool_);
        ASSERT_TRUE(tx);
        auto inner = begin_immediate(*pool_);
        ASSERT_FALSE(inner);
        EXPECT_EQ(inner.error().kind, DbErrorKind::nested_borrow);
        // Nor a read on a pooled connection: it would not see the writes.
        auto read = pool_->acquire();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, DbErrorKind::nested_borrow);
        ASSERT_TRUE(tx->commit());
    }
    auto r = run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
        if (!c.execute("INSERT INTO t (who) VALUES ('outer')")) return std::unexpected("insert");
        auto inner = run_in_transaction(*pool_, to_text, [](Connection&) -> Outcome { return 1; });
        if (inner) return std::unexpected("the inner write ran");
        return pool_->acquire() ? Outcome(std::unexpected("borrowed")) : Outcome(2);
    });
    EXPECT_EQ(r, Outcome(2));
    // Holding a pooled connection, a thread gives it back before it writes.
    {
        auto held = must_acquire(*pool_);
        auto tx = begin_immediate(*pool_);
        ASSERT_FALSE(tx);
        EXPECT_EQ(tx.error().kind, DbErrorKind::nested_borrow);
    }
    set_nested_borrow_check(false);
    EXPECT_EQ(rows(), std::vector<std::string>{"outer"});
}

// Many writers of both kinds, some failing, through batches of every size:
// each is answered for its own write, and no kept write is lost or doubled.
TEST_F(WriteBatches, ManyWritersOfBothKindsLoseNothing) {
    constexpr int kThreads = 16;
    constexpr int kEach = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string who = std::to_string(t) + "-" + std::to_string(i);
                const bool fail = (t + i) % 7 == 0;
                bool ok = false;
                if (i % 2 == 0) {
                    auto r = run_in_transaction(*pool_, to_text, [&](Connection& c) -> Outcome {
                        if (!c.execute("INSERT INTO t (who) VALUES (?)", who)) return std::unexpected("insert");
                        if (fail) return std::unexpected("failed on purpose");
                        return 1;
                    });
                    ok = r.has_value();
                } else {
                    auto tx = begin_immediate(*pool_);
                    if (tx && tx->conn().execute("INSERT INTO t (who) VALUES (?)", who)) {
                        ok = fail ? !tx->rollback() : tx->commit().has_value();
                    }
                }
                if (ok == fail) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    std::int64_t kept = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) kept += (t + i) % 7 != 0 ? 1 : 0;
    }
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), kept);
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(DISTINCT who) FROM t").value(), kept);
    EXPECT_EQ(pool_
                  ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t WHERE (CAST(who AS INTEGER) + "
                                               "CAST(substr(who, instr(who, '-') + 1) AS INTEGER)) % 7 = 0")
                  .value(),
              0);
}

TEST_F(WriteBatches, CloseWaitsForTheOpenBatchAndRefusesLaterWrites) {
    auto tx = begin_immediate(*pool_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().execute("INSERT INTO t (who) VALUES ('open')"));
    auto closed = std::async(std::launch::async, [&] { pool_->writer().close(); });
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(tx->commit());
    closed.get();
    auto later = run_in_transaction(*pool_, to_text, [](Connection&) -> Outcome { return 1; });
    EXPECT_EQ(later, Outcome(std::unexpected(DbError::pool_closed().text())));
    EXPECT_EQ(rows(), std::vector<std::string>{"open"});
}

// A large write runs as a transaction of its own: the batch before it
// commits without it, it holds no savepoint, and the writes queued behind it
// go in the next batch.
TEST_F(WriteBatches, AnOwnTransactionRunsAloneBetweenBatches) {
    auto first = begin_immediate(*pool_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t (who) VALUES ('first')"));
    auto before = write_async("before");
    wait_queued(1);

    std::promise<void> inside;
    std::promise<void> let_go;
    auto own = std::async(std::launch::async, [&]() -> Outcome {
        auto tx = begin_own_transaction(*pool_);
        if (!tx) return std::unexpected(tx.error().text());
        // No savepoint of a batch member is open around its writes.
        if (tx->conn().execute_batch("RELEASE member")) return std::unexpected("inside a member's savepoint");
        if (auto ok = tx->conn().execute("INSERT INTO t (who) VALUES ('own')"); !ok)
            return std::unexpected(ok.error().text());
        inside.set_value();
        let_go.get_future().wait();
        if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().text());
        return 1;
    });
    wait_queued(2);
    auto after = write_async("after");
    wait_queued(3);

    // The open batch commits with the write queued in it, not waiting for
    // the own transaction behind them.
    ASSERT_TRUE(first->commit());
    EXPECT_EQ(before.get(), Outcome(1));
    inside.get_future().wait();
    EXPECT_EQ(rows(), (std::vector<std::string>{"first", "before"}));
    EXPECT_EQ(after.wait_for(50ms), std::future_status::timeout);

    let_go.set_value();
    EXPECT_EQ(own.get(), Outcome(1));
    EXPECT_EQ(after.get(), Outcome(1));
    EXPECT_EQ(rows(), (std::vector<std::string>{"first", "before", "own", "after"}));
    EXPECT_EQ(pool_->writer().queued(), 0u);
}

// However an own transaction ends, it keeps or undoes its own rows only, is
// told which, and the writes queued behind it run and are committed.
TEST_F(WriteBatches, AnOwnTransactionEndsAloneWhateverItsOutcome) {
    struct Case {
        const char* name;
        const char* refused_row;  // inserted into `refused` after the own row, if set
        bool keep;
        bool commit_ok;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"kept", nullptr, true, true, {"own", "after"}},
        {"rolled back", nullptr, false, true, {"after"}},
        // A failing statement undoes itself; the transaction goes on.
        {"a statement refused", "abort", true, true, {"own", "after"}},
        // A statement that ends the transaction takes the own row with it:
        // the commit says so.
        {"the transaction ended by SQLite", "rollback", true, false, {"after"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool_->execute_batch("DELETE FROM t"));
        auto blocker = begin_immediate(*pool_);
        ASSERT_TRUE(blocker);
        auto own = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
            auto tx = begin_own_transaction(*pool_);
            if (!tx) return std::unexpected(tx.error().text());
            if (auto ok = tx->conn().execute("INSERT INTO t (who) VALUES ('own')"); !ok)
                return std::unexpected(ok.error().text());
            if (c.refused_row != nullptr)
                (void)tx->conn().execute("INSERT INTO refused (who) VALUES (?)", c.refused_row);
            auto ended = c.keep ? tx->commit() : tx->rollback();
            if (!ended) return std::unexpected(ended.error().text());
            return {};
        });
        wait_queued(1);
        auto after = write_async("after");
        wait_queued(2);
        ASSERT_TRUE(blocker->commit());
        EXPECT_EQ(own.get().has_value(), c.commit_ok);
        EXPECT_EQ(after.get(), Outcome(1));
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(pool_->writer().queued(), 0u);
    }
}

// The helpers that write on the pool's behalf go through the writer like any
// other write: with a write transaction open they queue behind it rather
// than taking SQLite's lock on a pooled reader connection.
TEST(PoolWrites, GoThroughTheWriter) {
    TempDir dir;
    auto opened = init_pool(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    DbPool& pool = **opened;
    struct Case {
        const char* name;
        std::function<bool(DbPool&)> write;
        const char* check;  // a count that is 1 once the write landed
    };
    const std::vector<Case> cases = {
        {"a cloud state value set",
         [](DbPool& p) {
             runtime::cloud_state_set(p, "writer_test", "set");
             return true;
         },
         "SELECT COUNT(*) FROM cloud_sync_state WHERE key = 'writer_test' AND value = 'set'"},
        {"a cloud state value put",
         [](DbPool& p) { return runtime::cloud_state_put(p, "writer_test", "put").has_value(); },
         "SELECT COUNT(*) FROM cloud_sync_state WHERE key = 'writer_test' AND value = 'put'"},
        {"a sync history row",
         [](DbPool& p) { return outbox::insert_sync_history(p, "h-1", "2025-01-01").has_value(); },
         "SELECT COUNT(*) FROM sync_history WHERE id = 'h-1'"},
        {"the pull cursors cleared", [](DbPool& p) { return runtime::clear_pull_cursors(p).has_value(); },
         "SELECT COUNT(*) = 0 FROM entity_sync_state"},
    };
    // The migrations seed a cursor per entity type.
    ASSERT_GT(pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM entity_sync_state").value_or(0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = begin_immediate(pool);
        ASSERT_TRUE(held);
        auto written = std::async(std::launch::async, [&] { return c.write(pool); });
        EXPECT_TRUE(wait_until([&] { return pool.writer().queued() == 1; })) << "the write did not queue";
        ASSERT_TRUE(held->commit());
        EXPECT_TRUE(written.get());
        EXPECT_EQ(pool.query_scalar<std::int64_t>(c.check).value_or(-1), 1);
    }
    pool.close();
}

}  // namespace
}  // namespace plivon::db::testing
