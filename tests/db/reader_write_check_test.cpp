// The one-writer rule's check: with it on, a write statement on a connection
// the pool lends out fails loudly unless the thread holds the writer lock,
// and the pool's own write helper goes through the writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db_fixtures.hpp"

namespace plivon::db::testing {
namespace {

class ReaderWriteCheck : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = must_open(dir_ / "w.db");
        ASSERT_TRUE(pool_);
        ASSERT_TRUE(pool_->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
        set_reader_write_check(true);
    }
    void TearDown() override {
        set_reader_write_check(false);
        if (pool_) pool_->close();
    }

    // Runs `body` on a thread of its own, as the server's threads run (the
    // test's own thread may be let off the check).
    template <class Body>
    static void on_another_thread(Body body) {
        std::thread t(body);
        t.join();
    }

    TempDir dir_;
    std::shared_ptr<DbPool> pool_;
};

TEST_F(ReaderWriteCheck, AWriteOnABorrowedConnectionFailsAndAReadDoesNot) {
    struct Case {
        const char* sql;
        bool batch;  // through execute_batch rather than execute
        bool refused;
    };
    const Case cases[] = {
        {"INSERT INTO t (v) VALUES ('a')", false, true},
        {"UPDATE t SET v = 'b'", false, true},
        {"DELETE FROM t", false, true},
        {"BEGIN IMMEDIATE", true, true},
        {"CREATE TABLE u (x)", true, true},
        {"INSERT INTO t (v) VALUES ('c'); SELECT 1", true, true},
        {"SELECT COUNT(*) FROM t", false, false},
        {"PRAGMA foreign_keys = ON", true, false},
        {"BEGIN; SELECT COUNT(*) FROM t; COMMIT", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        on_another_thread([&] {
            auto conn = must_acquire(*pool_);
            log::Capture capture;
            std::expected<void, DbError> ran;
            if (c.batch) {
                ran = conn->execute_batch(c.sql);
            } else if (auto n = conn->execute(c.sql); !n) {
                ran = std::unexpected(n.error());
            }
            if (c.refused) {
                ASSERT_FALSE(ran);
                EXPECT_EQ(ran.error().kind, DbErrorKind::write_on_reader);
                EXPECT_TRUE(capture.contains("a write statement ran on a pooled reader connection"));
            } else {
                EXPECT_TRUE(ran) << ran.error().text();
            }
            (void)conn->execute_batch("ROLLBACK");
        });
    }
    // Nothing refused reached the file.
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'u'").value(), 0);
}

TEST_F(ReaderWriteCheck, WhatMayWriteStillWrites) {
    on_another_thread([&] {
        // The pool's one-statement write goes through the writer.
        auto n = pool_->execute("INSERT INTO t (v) VALUES (?)", "through the writer");
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, 1);
        // A script runs with the writer lock held.
        EXPECT_TRUE(pool_->execute_batch("INSERT INTO t (v) VALUES ('script')"));
        // So does a tool's write on a borrowed connection that takes the lock.
        auto conn = must_acquire(*pool_);
        {
            std::lock_guard writers(pool_->writer_lock());
            EXPECT_TRUE(conn->execute("INSERT INTO t (v) VALUES ('locked')"));
        }
        // Once given back, the lock no longer covers it.
        EXPECT_FALSE(conn->execute("INSERT INTO t (v) VALUES ('unlocked')"));
        // A copy of the database is no write of it.
        EXPECT_TRUE(conn->execute("VACUUM INTO ?", (dir_ / "copy.db").string()));
    });
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 3);

    // A thread let off the check writes as it likes; others still may not.
    allow_guarded_writes_on_this_thread(true);
    {
        auto conn = must_acquire(*pool_);
        EXPECT_TRUE(conn->execute("INSERT INTO t (v) VALUES ('fixture')"));
    }
    allow_guarded_writes_on_this_thread(false);
    on_another_thread([&] {
        auto conn = must_acquire(*pool_);
        EXPECT_FALSE(conn->execute("INSERT INTO t (v) VALUES ('server')"));
    });

    // With the check off, a borrowed connection writes as before.
    set_reader_write_check(false);
    on_another_thread([&] {
        auto conn = must_acquire(*pool_);
        EXPECT_TRUE(conn->execute("INSERT INTO t (v) VALUES ('unchecked')"));
    });
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 5);
}

TEST_F(ReaderWriteCheck, ThePoolsWriteHelperAnswersAfterItsCommitWithTheStatementsOutcome) {
    on_another_thread([&] {
        auto bad = pool_->execute("INSERT INTO t (id, v) VALUES (1, 'a'), (1, 'b')");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().is_unique_violation()) << bad.error().text();
        auto none = pool_->execute("UPDATE t SET v = 'x' WHERE id = 99");
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0);
    });
    // The failed statement was undone whole.
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);
}

}  // namespace
}  // namespace plivon::db::testing
