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
#include "db/read_snapshot.hpp"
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
    KeptValues<std::optional<std::string>> kept;
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept.reads(), 1u);

    ASSERT_TRUE(pool_->execute("INSERT INTO other (v) VALUES ('x')"));
    EXPECT_EQ(kept_flag(kept, "deauth"), std::nullopt);
    EXPECT_EQ(kept.reads(), 1u) << "a write of another table read the flag again";

    // A look at the kept value in place answers as kept() does, and never
    // reads.
    const auto peeked = [&](const DbPool& pool, std::string_view key) {
        return kept.peek(pool, key, [](const std::optional<std::string>& v) { return v.value_or("(no row)"); });
    };
    EXPECT_EQ(peeked(*pool_, "deauth"), "(no row)");
    EXPECT_EQ(peeked(*pool_, "never asked"), std::nullopt);

    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('deauth', 'true')"));
    EXPECT_EQ(peeked(*pool_, "deauth"), std::nullopt) << "it outlived a commit of its table";
    EXPECT_EQ(kept_flag(kept, "deauth"), "true");
    EXPECT_EQ(kept_flag(kept, "deauth"), "true");
    EXPECT_EQ(peeked(*pool_, "deauth"), "true");
    EXPECT_EQ(kept.reads(), 2u);
    ASSERT_TRUE(pool_->execute("DELETE FROM flags WHERE key = 'deauth'"));
    EXPECT_EQ(peeked(*pool_, "deauth"), std::nullopt);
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
    EXPECT_EQ(peeked(*other, "deauth"), "(no row)");
    EXPECT_NE(peeked(*pool_, "deauth"), "(no row)");
    other->close();
}

// Writers and readers at once: a reader that asks after a write returned
// never gets a value older than that write, and what it gets is one the
// database held.
TEST_F(Kept, NoReaderGetsAValueOlderThanTheLastWriteReturned) {
    KeptValues<std::optional<std::string>> kept;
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
    // One reader's fill also reads another table, so what the value is kept
    // by grows while the others read and the writer commits.
    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (written.load() < kWrites && !stale.load()) {
                const int at_least = written.load();
                auto v = kept.get(
                    *pool_, "n", [r](Connection& conn) -> std::expected<std::optional<std::string>, DbError> {
                        if (r == 0) {
                            if (auto other = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM other"); !other)
                                return std::unexpected(other.error());
                        }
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

// Two databases whose counts run alike: a look-up on one that comes when its
// commit epoch is the other's, and its tables' count is the one the other's
// last look-up saw, still sees its own commit.
TEST_F(Kept, ALookUpOnOneDatabaseIsNeverAnsweredByTheCountsOfAnother) {
    KeptValues<std::optional<std::string>> kept;
    auto other = must_open(dir_ / "other.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch(kSchema));
    const auto stamp_of = [](DbPool& pool) { return pool.commit_stamp({"flags"}).value_or(0); };
    const auto epoch_of = [](DbPool& pool) { return pool.commit_epoch().value_or(0); };

    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('deauth', 'old')"));
    EXPECT_EQ(kept_flag(kept, "deauth"), "old");
    // The other database's count of the flags brought to this one's, and
    // its epoch to the one this one will have after one more commit.
    for (int i = 0; stamp_of(*other) < stamp_of(*pool_) && i < 100; ++i) {
        ASSERT_TRUE(other->execute("INSERT INTO flags VALUES (?, 'x')", std::to_string(i)));
    }
    ASSERT_EQ(stamp_of(*other), stamp_of(*pool_));
    for (int i = 0; epoch_of(*other) != epoch_of(*pool_) + 1 && i < 200; ++i) {
        DbPool& behind = epoch_of(*other) < epoch_of(*pool_) + 1 ? *other : *pool_;
        ASSERT_TRUE(behind.execute("INSERT INTO other (v) VALUES ('x')"));
    }
    ASSERT_EQ(epoch_of(*other), epoch_of(*pool_) + 1);
    EXPECT_EQ(kept_flag(kept, "deauth"), "old") << "a commit of another table read the flag again";
    auto theirs = kept.get(*other, "theirs", [](Connection& conn) {
        return conn.query_one<std::string>("SELECT value FROM flags WHERE key = '0'");
    });
    ASSERT_TRUE(theirs);

    ASSERT_TRUE(pool_->execute("UPDATE flags SET value = 'new' WHERE key = 'deauth'"));
    ASSERT_EQ(epoch_of(*pool_), epoch_of(*other));
    EXPECT_EQ(kept_flag(kept, "deauth"), "new");
    other->close();
}

// A value is kept by the tables its read read: a fill that starts reading
// another table is followed by that table's commits from then on.
TEST_F(Kept, AValueFollowsEveryTableItsFillReads) {
    KeptValues<std::string> kept;
    bool wider = false;
    const auto get = [&] {
        auto v = kept.get(*pool_, "k", [&](Connection& conn) -> std::expected<std::string, DbError> {
            auto flag = conn.query_scalar<std::string>("SELECT value FROM flags WHERE key = 'k'");
            if (!flag || !wider) return flag;
            auto other = conn.query_scalar<std::string>("SELECT v FROM other WHERE id = 1");
            if (!other) return other;
            return *flag + "/" + *other;
        });
        EXPECT_TRUE(v.has_value()) << v.error().text();
        return v.value_or("");
    };
    ASSERT_TRUE(pool_->execute_batch("INSERT INTO flags VALUES ('k', 'a'); INSERT INTO other VALUES (1, 'x')"));

    EXPECT_EQ(get(), "a");
    EXPECT_EQ(kept.tables(), std::vector<std::string>{"flags"});
    ASSERT_TRUE(pool_->execute("UPDATE other SET v = 'y'"));
    EXPECT_EQ(get(), "a");
    EXPECT_EQ(kept.reads(), 1u) << "a commit of a table the fill does not read read it again";

    // The fill reads one more table; the next commit of its old one reads it.
    wider = true;
    ASSERT_TRUE(pool_->execute("UPDATE flags SET value = 'b'"));
    EXPECT_EQ(get(), "b/y");
    EXPECT_EQ(get(), "b/y");
    EXPECT_EQ(kept.reads(), 2u);
    EXPECT_EQ(kept.tables(), (std::vector<std::string>{"flags", "other"}));

    // A commit of only the new table.
    ASSERT_TRUE(pool_->execute("UPDATE other SET v = 'z'"));
    EXPECT_EQ(get(), "b/z");
    EXPECT_EQ(kept.reads(), 3u);
}

// What a statement reads is found however it reads it: through a view (its
// tables), a count of rows (no column named), a subquery; a table-valued
// function keeps nothing from being kept.
TEST_F(Kept, ReadsThroughViewsCountsAndSubqueriesAreFollowed) {
    ASSERT_TRUE(
        pool_->execute_batch("CREATE VIEW flag_names AS SELECT f.key, o.v FROM flags f JOIN other o ON o.v = f.value;"
                             "INSERT INTO flags VALUES ('k', 'x'); INSERT INTO other VALUES (1, 'x')"));
    struct Case {
        std::string read;
        std::string write;  // a commit of a table the read reads, and only that
    };
    const Case cases[] = {
        {"SELECT COUNT(*) FROM flag_names", "INSERT INTO flags VALUES ('k2', 'x')"},
        {"SELECT COUNT(*) FROM flag_names", "INSERT INTO other (v) VALUES ('x')"},
        {"SELECT COUNT(*) FROM flags", "INSERT INTO flags VALUES ('k3', 'x')"},
        {"SELECT 1 + COUNT(*) FROM other WHERE EXISTS (SELECT 1 FROM flags)", "DELETE FROM flags WHERE key = 'k3'"},
        {"SELECT COUNT(*) FROM json_each('[1, 2]') JOIN other", "INSERT INTO other (v) VALUES ('w')"},
    };
    for (const Case& c : cases) {
        KeptValues<std::int64_t> kept;
        const auto get = [&] {
            auto v = kept.get(*pool_, "k", [&](Connection& conn) { return conn.query_scalar<std::int64_t>(c.read); });
            EXPECT_TRUE(v.has_value()) << c.read << ": " << v.error().text();
            return v.value_or(-1);
        };
        const std::int64_t before = get();
        EXPECT_EQ(get(), before) << c.read;
        ASSERT_TRUE(pool_->execute("UPDATE versions SET version = version + 1"));
        EXPECT_EQ(get(), before) << c.read;
        EXPECT_EQ(kept.reads(), 1u) << c.read << ": not kept";
        ASSERT_TRUE(pool_->execute(c.write)) << c.write;
        const std::int64_t after = get();
        EXPECT_EQ(kept.reads(), 2u) << c.read << " after " << c.write;
        EXPECT_EQ(after, pool_->query_scalar<std::int64_t>(c.read).value_or(-2)) << c.read;
    }
}

// A read of a table whose commits are not counted keeps nothing: a
// full-text index (its module writes it), a WITHOUT ROWID table (the update
// hook does not see its rows), SQLite's own sqlite_sequence, a table of this
// connection's temporary schema. Each such value is read every time.
TEST_F(Kept, AReadOfATableWhoseCommitsAreNotCountedIsReadEveryTime) {
    ASSERT_TRUE(pool_->execute_batch(
        "CREATE VIRTUAL TABLE names_search USING fts5(name, tokenize = 'trigram');"
        "INSERT INTO names_search (name) VALUES ('masala tea');"
        "CREATE TABLE pairs (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID; INSERT INTO pairs VALUES ('a', 'b');"
        "CREATE TABLE numbered (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT); INSERT INTO numbered (v) VALUES ('a')"));
    auto conn = must_acquire(*pool_);
    ASSERT_TRUE(conn->execute_batch("CREATE TEMP TABLE scratch (v TEXT); INSERT INTO scratch VALUES ('a')"));
    const std::string reads[] = {
        "SELECT COUNT(*) FROM names_search WHERE names_search MATCH 'sala'",
        "SELECT COUNT(*) FROM names_search",
        "SELECT COUNT(*) FROM pairs",
        "SELECT COUNT(*) FROM flags JOIN pairs",
        "SELECT seq FROM sqlite_sequence WHERE name = 'numbered'",
        "SELECT COUNT(*) FROM scratch",
        "SELECT COUNT(*) FROM temp.scratch",
    };
    for (const std::string& read : reads) {
        KeptValues<std::int64_t> kept;
        for (int i = 0; i < 3; ++i) {
            auto v = kept.get(*pool_, *conn, "k", [&](Connection& c) { return c.query_scalar<std::int64_t>(read); });
            ASSERT_TRUE(v.has_value()) << read << ": " << v.error().text();
        }
        EXPECT_EQ(kept.reads(), 3u) << read << ": kept";
        EXPECT_FALSE(kept.kept(*pool_, "k").has_value()) << read;
    }
    // An ordinary table on the same connection is kept.
    KeptValues<std::int64_t> plain;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(plain.get(*pool_, *conn, "k", [](Connection& c) {
            return c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM flags");
        }));
    }
    EXPECT_EQ(plain.reads(), 1u);
}

// A statement's reads are recorded once, when it is prepared: a fill that
// runs a statement its connection prepared and cached earlier, outside any
// fill, is kept by that statement's tables too; and one that SQLite
// prepared again after a change of the schema (a view now reading another
// table) is recorded as it reads now.
TEST_F(Kept, AStatementCachedEarlierCountsWithTheTablesItReads) {
    PoolOptions one;
    one.max_connections = 1;
    auto pool = must_open(dir_ / "one.db", one);
    ASSERT_TRUE(pool->execute_batch(kSchema));
    ASSERT_TRUE(
        pool->execute_batch("CREATE VIEW named AS SELECT value AS v FROM flags;"
                            "INSERT INTO flags VALUES ('k', 'a'); INSERT INTO other VALUES (1, 'x')"));
    constexpr std::string_view kRead = "SELECT group_concat(v) FROM named";
    auto conn = must_acquire(*pool);
    ASSERT_TRUE(conn->query_scalar<std::string>(kRead));  // cached here
    KeptValues<std::string> kept;
    const auto get = [&] {
        auto v = kept.get(*pool, *conn, "k", [&](Connection& c) { return c.query_scalar<std::string>(kRead); });
        EXPECT_TRUE(v.has_value()) << v.error().text();
        return v.value_or("");
    };
    EXPECT_EQ(get(), "a");
    EXPECT_EQ(kept.tables(), std::vector<std::string>{"flags"});
    ASSERT_TRUE(pool->execute("UPDATE flags SET value = 'b'"));
    EXPECT_EQ(get(), "b");
    EXPECT_EQ(kept.reads(), 2u);

    // The view now reads another table; the cached statement is prepared
    // again by SQLite as it next runs, here outside any fill.
    {
        std::lock_guard writers(pool->writer_lock());
        ASSERT_TRUE(conn->execute_batch("DROP VIEW named; CREATE VIEW named AS SELECT v FROM other"));
    }
    ASSERT_TRUE(conn->query_scalar<std::string>(kRead));
    EXPECT_EQ(get(), "x");
    EXPECT_EQ(get(), "x");
    EXPECT_EQ(kept.reads(), 3u);
    ASSERT_TRUE(pool->execute("UPDATE other SET v = 'y'"));
    EXPECT_EQ(get(), "y");
    EXPECT_EQ(kept.reads(), 4u);
    conn.release();
    pool->close();
}

// A commit that comes while a value is read, after its count was taken: the
// value read (from the snapshot before it) is never kept under a count that
// has the commit in it, neither when the read is the first to read its
// table (the tables are learnt after the read) nor once they are known.
TEST_F(Kept, ACommitWhileAValueIsReadIsNeverMissed) {
    KeptValues<std::string> kept;
    ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('k', 'v0')"));
    int round = 0;
    bool commit_inside = false;
    const auto get = [&] {
        auto v = kept.get(*pool_, "k", [&](Connection& conn) -> std::expected<std::string, DbError> {
            auto value = conn.query_scalar<std::string>("SELECT value FROM flags WHERE key = 'k'");
            if (value && commit_inside) {
                // Another request's write, committed while this snapshot stands.
                commit_inside = false;
                auto w = pool_->execute("UPDATE flags SET value = ?", "v" + std::to_string(++round));
                if (!w) return std::unexpected(w.error());
            }
            return value;
        });
        EXPECT_TRUE(v.has_value()) << v.error().text();
        return v.value_or("");
    };
    commit_inside = true;
    EXPECT_EQ(get(), "v0");  // what its snapshot held
    EXPECT_EQ(get(), "v1") << "kept while a commit of the table it learnt came";
    EXPECT_EQ(get(), "v1");
    EXPECT_EQ(kept.reads(), 2u);
    ASSERT_TRUE(pool_->execute("UPDATE flags SET value = 'w1'"));
    commit_inside = true;
    EXPECT_EQ(get(), "w1");
    EXPECT_EQ(get(), "v2") << "kept while a commit of its table came";
    EXPECT_EQ(kept.reads(), 4u);
}

// A fill on a connection inside a transaction reads that transaction's
// snapshot, which may be older than any count taken now: it is not kept.
TEST_F(Kept, AReadInsideATransactionIsNotKept) {
    KeptValues<std::int64_t> kept;
    const auto fill = [](Connection& c) { return c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM flags"); };
    auto conn = must_acquire(*pool_);
    {
        const ReadSnapshot snapshot(*conn);
        ASSERT_TRUE(conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM other"));
        ASSERT_TRUE(pool_->execute("INSERT INTO flags VALUES ('late', 'x')"));
        EXPECT_EQ(kept.get(*pool_, *conn, "k", fill).value_or(-1), 0);  // the snapshot's
    }
    EXPECT_FALSE(kept.kept(*pool_, "k").has_value());
    EXPECT_EQ(kept.get(*pool_, *conn, "k", fill).value_or(-1), 1);
    EXPECT_EQ(kept.reads(), 2u);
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
