// Values kept in memory between the commits that change their tables: every
// way this process writes the database raises the count of the tables it
// changed before the write returns, and a kept value never answers after a
// commit that replaced it, whichever thread asks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "db_fixtures.hpp"

namespace plivon::db::testing {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE flags (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE other (id INTEGER PRIMARY KEY, v TEXT);"
    "CREATE TABLE versions (name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
    "INSERT INTO versions VALUES ('menu', 0);"
    "CREATE TABLE items (id TEXT PRIMARY KEY);"
    "CREATE TRIGGER items_raise AFTER INSERT ON items BEGIN "
    "UPDATE versions SET version = version + 1 WHERE name = 'menu'; END;";

class Kept : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = must_open(dir_ / "kept.db");
        ASSERT_TRUE(pool_);
        ASSERT_TRUE(pool_->execute_batch(kSchema));
    }
    void TearDown() override {
        if (pool_) pool_->close();
    }

    std::uint64_t stamp(std::string_view table) {
        auto s = pool_->commit_stamp({table});
        EXPECT_TRUE(s.has_value());
        return s.value_or(0);
    }
    std::optional<std::string> flag_in_db(std::string_view key) {
        auto v = pool_->query_one<std::string>("SELECT value FROM flags WHERE key = ?", key);
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }
    // The kept flag, read with fill when it no longer stands.
    std::optional<std::string> kept_flag(KeptValues<std::optional<std::string>>& kept, std::string_view key) {
        auto v = kept.get(*pool_, key, [key](Connection& conn) {
            return conn.query_one<std::string>("SELECT value FROM flags WHERE key = ?", key);
        });
        EXPECT_TRUE(v.has_value()) << v.error().text();
        return v ? *v : std::nullopt;
    }

    TempDir dir_;
    std::shared_ptr<DbPool> pool_;
};

TEST_F(Kept, EveryWayOfWritingRaisesTheCountOfWhatItChangedBeforeItReturns) {
    using Write = std::function<void(DbPool&)>;
    const auto ok = [](const auto& r) { ASSERT_TRUE(r) << r.error().text(); };
    struct Case {
        std::string way;
        std::string table;  // the table whose count must rise
        Write write;
    };
    const std::vector<Case> cases = {
        {"a statement of a batch", "flags",
         [&](DbPool& p) { ok(p.execute("INSERT OR REPLACE INTO flags VALUES ('a', '1')")); }},
        {"a closure of a batch", "flags",
         [&](DbPool& p) {
             ok(run_in_transaction(p, [](Connection& c) { return c.execute("UPDATE flags SET value = '2'"); }));
         }},
        {"a transaction of a request", "flags",
         [&](DbPool& p) {
             auto tx = begin_immediate(p);
             ASSERT_TRUE(tx);
             ok(tx->conn().execute("INSERT OR REPLACE INTO flags VALUES ('b', '1')"));
             ok(tx->commit());
         }},
        {"a large write of its own (a bootstrap, a pulled page)", "flags",
         [&](DbPool& p) {
             auto tx = begin_own_transaction(p);
             ASSERT_TRUE(tx);
             ok(tx->conn().execute("UPDATE flags SET value = '3' WHERE key = 'b'"));
             ok(tx->commit());
         }},
        {"a tool on a pooled connection with the writer lock", "flags",
         [&](DbPool& p) {
             auto conn = must_acquire(p);
             std::lock_guard writers(p.writer_lock());
             ok(conn->execute("INSERT OR REPLACE INTO flags VALUES ('c', '1')"));
         }},
        {"a script with the writer lock", "flags",
         [&](DbPool& p) { ok(p.execute_batch("UPDATE flags SET value = '4'")); }},
        {"a trigger's change", "versions", [&](DbPool& p) { ok(p.execute("INSERT INTO items VALUES ('i1')")); }},
        {"a delete of the whole table", "flags", [&](DbPool& p) { ok(p.execute("DELETE FROM flags")); }},
        {"a change of the schema", "flags",
         [&](DbPool& p) { ok(p.execute_batch("CREATE INDEX other_v ON other (v)")); }},
    };
    for (const Case& c : cases) {
        const std::uint64_t before = stamp(c.table);
        const std::uint64_t unrelated = stamp("nothing_written");
        c.write(*pool_);
        if (HasFatalFailure()) return;
        EXPECT_GT(stamp(c.table), before) << c.way;
        if (c.way != "a change of the schema") {
            EXPECT_EQ(stamp("nothing_written"), unrelated) << c.way;
        }
    }

    // Reads count for nothing (a write undone may count: kept values are
    // only read again, never kept past a change).
    const std::uint64_t before = stamp("flags");
    ASSERT_TRUE(pool_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM flags"));
    ASSERT_TRUE(
        run_in_transaction(*pool_, [](Connection& c) { return c.query_all<std::string>("SELECT key FROM flags"); }));
    EXPECT_EQ(stamp("flags"), before);
}

TEST_F(Kept, AValueAnswersFromMemoryUntilACommitChangesItsTable) {
    KeptValues<std::optional<std::string>> kept({"flags"});
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept.reads(), 1u);

    ASSERT_TRUE(pool_->execute("INSERT INTO other (v) VALUES ('x')"));
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept.reads(), 1u) << "a write of another table read the flag again";

    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('deauth', 'true')"));
    EXPECT_EQ(kept_flag(kept, "deauth"), "true");
    EXPECT_EQ(kept_flag(kept, "deauth"), "true");
    EXPECT_EQ(kept.reads(), 2u);
    ASSERT_TRUE(pool_->execute("DELETE FROM flags WHERE key = 'deauth'"));
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);

    // A failed read is not kept.
    int fills = 0;
    const auto failing = [&](Connection&) -> std::expected<std::optional<std::string>, DbError> {
        ++fills;
        return std::unexpected(DbError::row_not_found());
    };
    EXPECT_FALSE(kept.get(*pool_, "broken", failing));
    EXPECT_FALSE(kept.get(*pool_, "broken", failing));
    EXPECT_EQ(fills, 2);

    // Another database never gets this one's value.
    auto other = must_open(dir_ / "other.db");
    ASSERT_TRUE(other->execute_batch(kSchema));
    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('deauth', 'true')"));
    EXPECT_EQ(kept_flag(kept, "deauth"), "true");
    auto theirs = kept.get(*other, "deauth", [](Connection& conn) {
        return conn.query_one<std::string>("SELECT value FROM flags WHERE key = 'deauth'");
    });
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, std::nullopt);
    other->close();
}

// Writers and readers at once: a reader that asks after a write returned
// never gets a value older than that write, and what it gets is one the
// database held.
TEST_F(Kept, NoReaderGetsAValueOlderThanTheLastWriteReturned) {
    KeptValues<std::optional<std::string>> kept({"flags"});
    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('n', '0')"));
    constexpr int kWrites = 400;
    std::atomic<int> written{0};
    std::atomic<bool> stale{false};
    std::atomic<int> reads{0};
    std::thread writer([&] {
        for (int i = 1; i <= kWrites; ++i) {
            if (!pool_->execute("UPDATE flags SET value = ? WHERE key = 'n'", std::to_string(i))) {
                stale = true;
                return;
            }
            written.store(i);
        }
    });
    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (written.load() < kWrites && !stale.load()) {
                const int at_least = written.load();
                auto v = kept.get(*pool_, "n", [](Connection& conn) {
                    return conn.query_one<std::string>("SELECT value FROM flags WHERE key = 'n'");
                });
                if (!v || !*v || std::stoi(**v) < at_least) stale = true;
                ++reads;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_FALSE(stale.load()) << "a reader got a value older than a write that had returned";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(kept_flag(kept, "n"), std::to_string(kWrites));
}

// The page caches' memory goes back once the pool has been quiet for one
// period: the writer's (kept across its commits) and the idle readers'.
TEST_F(Kept, IdleMemoryOfThePageCachesIsGivenBack) {
    ASSERT_TRUE(run_in_transaction(*pool_, [](Connection& c) -> std::expected<void, DbError> {
        for (int i = 0; i < 2000; ++i) {
            if (auto r = c.execute("INSERT INTO other (v) VALUES (?)", std::string(200, 'x')); !r)
                return std::unexpected(r.error());
        }
        return {};
    }));
    const auto cache_used = [](Connection& c) {
        int used = 0;
        int high = 0;
        sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
        return used;
    };
    {
        auto conn = must_acquire(*pool_);
        ASSERT_TRUE(conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM other WHERE v != ''"));
        EXPECT_GT(cache_used(*conn), 100 * 1024);
    }
    pool_->release_idle_memory();  // a commit came since the start: not idle yet
    {
        auto conn = must_acquire(*pool_);
        EXPECT_GT(cache_used(*conn), 100 * 1024);
    }
    pool_->release_idle_memory();
    auto conn = must_acquire(*pool_);
    EXPECT_LT(cache_used(*conn), 100 * 1024);
    EXPECT_EQ(conn->query_scalar<std::int64_t>("PRAGMA cache_size").value(), -PoolOptions{}.reader_cache_kib);
}

}  // namespace
}  // namespace plivon::db::testing
