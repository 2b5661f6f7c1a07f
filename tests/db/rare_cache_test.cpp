// The cache of rarely changing rows: a kept value answers only for the
// database and the version it was read at, and the migrated schema raises
// the version with every change of the rows kept (and only those).
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "db_fixtures.hpp"
#include "support/test_db.hpp"

namespace plivon::db::testing {
namespace {

// The fixture tests drive RareCache over small hand-made databases, so the test itself decides
// when the version moves. Their lookups go through get(), which borrows a connection, builds a
// RareRead from it and the pool, and counts in fills_ how often the cache had to run the read. The
// last test leaves the cache out: it runs statements against the migrated schema and compares the
// 'rare_rows' version before and after each one. Order matters in all of them, as later
// expectations build on the counts, kept values and rows left by earlier lines.
constexpr std::string_view kVersionTable =
    "CREATE TABLE cache_versions (name TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO cache_versions (name, version) VALUES ('rare_rows', 0);";

class RareCacheTest : public ::testing::Test {
protected:
    // With with_versions false the database gets no cache_versions table, so a lookup finds no
    // version to tie a value to.
    std::shared_ptr<DbPool> open(const std::string& name, bool with_versions = true) {
        auto pool = must_open(dir_ / name);
        if (pool && with_versions) {
            EXPECT_TRUE(pool->execute_batch(kVersionTable));
        }
        return pool;
    }

    // The cached value of "k", counting the reads behind it.
    std::expected<std::string, DbError> get(RareCache<std::string>& cache, DbPool& pool, const std::string& value,
                                            bool fail = false) {
        auto conn = must_acquire(pool);
        // Made anew for each lookup, so a version raised between two calls is noticed by the
        // second.
        const auto rare = RareRead::on(*conn, pool);
        // The key is the same in every call, so a differing answer can only come from the database
        // or the version.
        return cache.get(rare, "k", [&]() -> std::expected<std::string, DbError> {
            // Counted before the failure branch, so a failed read counts too.
            ++fills_;
            if (fail) return std::unexpected(DbError::row_not_found());
            return value;
        });
    }

    TempDir dir_;
    // Starts at 0 for each test, but runs on across all caches and databases within one.
    int fills_ = 0;
};

TEST_F(RareCacheTest, AKeptValueAnswersOnlyForItsDatabaseAndVersion) {
    auto a = open("a.db");
    auto b = open("b.db");
    RareCache<std::string> cache;

    EXPECT_EQ(get(cache, *a, "one").value(), "one");
    // "two" is only what a fresh read would give; getting "one" shows the read did not run.
    EXPECT_EQ(get(cache, *a, "two").value(), "one");  // kept
    EXPECT_EQ(fills_, 1);
    EXPECT_EQ(cache.hits(), 1u);

    // Another database at the same version reads its own.
    EXPECT_EQ(get(cache, *b, "three").value(), "three");
    EXPECT_EQ(fills_, 2);

    // A change of the version reads again.
    ASSERT_TRUE(a->execute("UPDATE cache_versions SET version = version + 1"));
    // The version of a.db went from 0 to 1, so "one" no longer answers. The reads so far are
    // "one", "three" and "four"; "five" is never read.
    EXPECT_EQ(get(cache, *a, "four").value(), "four");
    EXPECT_EQ(get(cache, *a, "five").value(), "four");
    EXPECT_EQ(fills_, 3);
}

TEST_F(RareCacheTest, NothingIsKeptOfAFailedReadOrWithoutAVersion) {
    auto a = open("a.db");
    RareCache<std::string> cache;
    // Had the error been kept, the next lookup would fail as well and fills_ would stay at 1.
    EXPECT_FALSE(get(cache, *a, "x", true));
    EXPECT_EQ(get(cache, *a, "y").value(), "y");
    EXPECT_EQ(fills_, 2);

    auto bare = open("bare.db", false);
    RareCache<std::string> other;
    // Without a version the reads still succeed, but both run, taking fills_ from 2 to 4.
    EXPECT_EQ(get(other, *bare, "p").value(), "p");
    EXPECT_EQ(get(other, *bare, "q").value(), "q");
    EXPECT_EQ(fills_, 4);
    EXPECT_EQ(other.hits(), 0u);
}

// The migrated schema's triggers: what raises the version and what does not.
TEST(RareRowVersion, RaisedByEveryChangeOfTheKeptRowsAndByNothingElse) {
    test::TestDatabase db;
    DbPool& pool = db.pool();
    const auto version = [&] {
        return pool.query_scalar<std::int64_t>("SELECT version FROM cache_versions WHERE name = 'rare_rows'").value();
    };
    // Parent rows for the cases below, inserted before the first version is taken so that they
    // don't affect any result.
    auto seeded = pool.execute_batch(
        "INSERT INTO organizations (id, name) VALUES ('org', 'Org');"
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz', 'org', 'B', 'restaurant');");
    ASSERT_TRUE(seeded) << seeded.error().text();
    struct Case {
        const char* sql;
        bool raises;
    };
    // The cases run in order on one database and lean on each other's rows: a DELETE has to find a
    // row, since SQLite's triggers fire per row changed. For settings the key decides: 'timezone'
    // raises the version, 'currency' does not.
    const Case cases[] = {
        {"INSERT INTO outlets (id, business_id, name) VALUES ('out', 'biz', 'O')", true},
        {"UPDATE outlets SET timezone = 'Asia/Tokyo' WHERE id = 'out'", true},
        {"UPDATE outlets SET settings = '{\"a\":1}' WHERE id = 'out'", true},
        {"UPDATE outlets SET updated_at = 'later' WHERE id = 'out'", false},
        {"INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address) "
         "VALUES ('p', 'biz', 'out', 'P', 'network', '127.0.0.1:9100')",
         true},
        {"UPDATE outlet_printers SET address = '127.0.0.1:9101' WHERE id = 'p'", true},
        {"INSERT INTO printer_groups (id, business_id, name, printer_id, created_at, updated_at) "
         "VALUES ('g', 'biz', 'G', 'p', 'x', 'x')",
         true},
        {"UPDATE printer_groups SET printer_id = NULL WHERE id = 'g'", true},
        {"DELETE FROM printer_groups", true},
        {"INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s', 'biz', 'Asha', 'S1')", true},
        {"UPDATE staff_members SET pin_failed_attempts = 1 WHERE id = 's'", false},
        {"UPDATE staff_members SET name = 'Bina' WHERE id = 's'", true},
        {"INSERT INTO settings (id, business_id, key, value) VALUES ('st', 'biz', 'timezone', '\"UTC\"')", true},
        {"UPDATE settings SET value = '\"Asia/Tokyo\"' WHERE id = 'st'", true},
        {"INSERT INTO settings (id, business_id, key, value) VALUES ('st2', 'biz', 'currency', '\"INR\"')", false},
        {"DELETE FROM settings WHERE key = 'timezone'", true},
        {"DELETE FROM outlet_printers", true},
        {"DELETE FROM staff_members", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::int64_t before = version();
        auto ran = pool.execute(c.sql);
        // Stops at the first failing statement, because later cases need its rows.
        ASSERT_TRUE(ran) << ran.error().text();
        // Only a rise is asked for, not a step of exactly one.
        EXPECT_EQ(version() > before, c.raises);
    }
}

}  // namespace
}  // namespace plivon::db::testing
