// The writer's commits reach the log as a few large writes: what it answered
// as committed is in the log file itself (a copy of the files taken at once
// holds it, and so does every other connection), whatever the commit's size,
// and a commit whose writes the file refused is answered as failed.

#include <sys/resource.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/transaction.hpp"
#include "db_fixtures.hpp"
#include "support/file_size_limit.hpp"

namespace plivon::db {
namespace {

using namespace testing;

class GatheredLog : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = must_open(dir_ / "g.db");
        ASSERT_TRUE(pool_);
        ASSERT_TRUE(pool_->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
    }

    // One transaction of `rows` rows of `bytes` bytes each.
    std::expected<void, DbError> write_rows(int rows, int bytes) {
        auto tx = begin_immediate(*pool_);
        if (!tx) return std::unexpected(tx.error());
        for (int i = 0; i < rows; ++i) {
            if (auto ok = tx->conn().execute("INSERT INTO t (body) VALUES (randomblob(?))", bytes); !ok)
                return std::unexpected(ok.error());
        }
        return tx->commit();
    }

    std::int64_t count_on(Connection& conn) {
        return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1);
    }

    // The database and its log as a crash would leave them: copied while the
    // pool still holds them open, then opened on their own.
    std::int64_t count_in_a_copy(const std::string& name) {
        const auto copy = dir_ / name;
        std::filesystem::create_directory(copy);
        std::filesystem::copy_file(dir_ / "g.db", copy / "g.db");
        std::filesystem::copy_file(dir_ / "g.db-wal", copy / "g.db-wal");
        auto conn = Connection::open((copy / "g.db").string(), SQLITE_OPEN_READWRITE);
        if (!conn) return -1;
        EXPECT_EQ((*conn)->query_scalar<std::string>("PRAGMA integrity_check").value_or("?"), "ok");
        return count_on(**conn);
    }

    TempDir dir_;
    std::shared_ptr<DbPool> pool_;
};

// Commits of every size the writes are gathered in: one page, some pages,
// past the pieces the file is written in (128 KiB) and past the most kept
// at once (1 MiB), with pages that spill before the commit.
TEST_F(GatheredLog, WhatACommitAnsweredIsInTheLogFileAtOnce) {
    struct Case {
        int rows;
        int bytes;
    };
    const std::vector<Case> cases{{1, 10}, {40, 1000}, {64, 2048}, {300, 4000}, {2000, 3000}};
    auto reader = must_acquire(*pool_);
    std::int64_t expected = 0;
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.bytes) + " bytes");
        auto done = write_rows(c.rows, c.bytes);
        ASSERT_TRUE(done) << done.error().text();
        expected += c.rows;
        EXPECT_EQ(count_on(*reader), expected);
        EXPECT_EQ(count_in_a_copy("copy" + std::to_string(copies++)), expected);
    }
    // Batches of several members from several threads, each answered after
    // its commit.
    std::vector<std::future<bool>> writers;
    writers.reserve(8);
    for (int w = 0; w < 8; ++w) {
        writers.push_back(std::async(std::launch::async, [this] {
            for (int i = 0; i < 20; ++i) {
                if (!write_rows(5, 3000)) return false;
            }
            return true;
        }));
    }
    for (auto& w : writers) EXPECT_TRUE(w.get());
    expected += std::int64_t{8} * 20 * 5;
    EXPECT_EQ(count_on(*reader), expected);
    EXPECT_EQ(count_in_a_copy("after-batches"), expected);
}

// A commit whose frames the file refuses (here past the largest file the
// process may write) is answered as failed, leaves nothing visible, and the
// writer goes on once the file takes writes again.
TEST_F(GatheredLog, ACommitTheFileRefusedIsAnsweredAsFailed) {
    ASSERT_TRUE(write_rows(10, 100));
    const auto log_size = static_cast<rlim_t>(std::filesystem::file_size(dir_ / "g.db-wal"));
    std::expected<void, DbError> refused;
    {
        test::FileSizeLimit limit(log_size + rlim_t{256} * 1024);
        ASSERT_TRUE(limit.set());
        // 3 MiB: written in pieces, the ones past the limit refused.
        refused = write_rows(1000, 3000);
    }
    ASSERT_FALSE(refused) << "a commit whose log writes were refused was answered as committed";
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1), 10);

    auto again = write_rows(3, 100);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1), 13);
    EXPECT_EQ(count_in_a_copy("after-refusal"), 13);
}

}  // namespace
}  // namespace plivon::db
