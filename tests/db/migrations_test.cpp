// The migration runner, with small synthetic migration lists and with the
// embedded schema.

#include "db/migrations.hpp"
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/describe/class.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db_fixtures.hpp"

namespace plivon::db::testing {
namespace {

// One row of applied_migrations as the tests compare it. The member names, the list given to
// BOOST_DESCRIBE_STRUCT and the SELECT list in ledger() name the same six columns in the same
// order, so a column added to one belongs in all three.
struct LedgerRow {
    std::int64_t version;
    std::string description;
    std::string installed_on;
    bool success;
    Bytes checksum;
    std::int64_t execution_time;
};
BOOST_DESCRIBE_STRUCT(LedgerRow, (), (version, description, installed_on, success, checksum, execution_time))

std::vector<LedgerRow> ledger(DbPool& pool) {
    // The cast gives installed_on as text, to fit its std::string member. Ordering by version lets
    // callers compare row i with entry i of a migration list.
    auto rows = pool.query_all<LedgerRow>(
        "SELECT version, description, CAST(installed_on AS TEXT) AS installed_on, success, checksum, "
        "execution_time FROM applied_migrations ORDER BY version");
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed query is
    // recorded here and an empty vector returned. Callers then usually stop at their own size
    // check.
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<LedgerRow>{};
}

// Compares every column, the time stamp and duration included, so a row that was deleted and
// written again tends to show up even when its version and checksum are the same.
bool same(const std::vector<LedgerRow>& a, const std::vector<LedgerRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].version != b[i].version || a[i].description != b[i].description ||
            a[i].installed_on != b[i].installed_on || a[i].success != b[i].success || a[i].checksum != b[i].checksum ||
            a[i].execution_time != b[i].execution_time) {
            return false;
        }
    }
    return true;
}

// Versions 1 and 2 only create empty tables and version 3 alone inserts rows. The tests rely on
// this: a count of 0 in parent means version 3 did not take effect, a count of 1 that it ran once.
std::vector<SchemaMigration> synthetic() {
    std::vector<SchemaMigration> list;
    list.push_back(
        make_migration(1, "create parents", "-- parents\r\nCREATE TABLE parent (id INTEGER PRIMARY KEY, v TEXT);\r\n"));
    // The cascade matters to the foreign key test: with enforcement on, dropping parent would
    // delete the rows here as well.
    list.push_back(make_migration(2, "create children",
                                  "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL "
                                  "REFERENCES parent(id) ON DELETE CASCADE);\r\n"));
    list.push_back(make_migration(3, "seed",
                                  "INSERT INTO parent (id, v) VALUES (1, 'one');\r\n"
                                  "INSERT INTO child (parent_id) VALUES (1);\r\n"));
    return list;
}

// SQLite cannot bind a table name as a parameter, so it is formatted into the statement. Pass only
// fixed names from the tests.
std::int64_t count(DbPool& pool, std::string_view table) {
    return pool.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)).value();
}

class MigrationsTest : public ::testing::Test {
protected:
    // The folder is declared before the pool because members are initialised in this order and the
    // pool's file lies inside it. Destruction runs the other way, so the fixture lets go of the
    // pool before the folder.
    TempDir dir_;
    std::shared_ptr<DbPool> pool_ = must_open(dir_ / "m.db");
};

TEST_F(MigrationsTest, NewFileGetsTheLedgerAndEveryVersionInOrder) {
    const auto list = synthetic();
    ASSERT_TRUE(run_migrations(*pool_, list));
    const auto rows = ledger(*pool_);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].version, list[i].version);
        EXPECT_EQ(rows[i].description, list[i].description);
        EXPECT_TRUE(rows[i].success);
        // SHA-384 gives 384 / 8 = 48 bytes. The check is fatal because std::equal below takes its
        // length from the stored checksum alone and would read past the expected one if the stored
        // one were longer.
        ASSERT_EQ(rows[i].checksum.size(), 48u);
        EXPECT_TRUE(std::equal(rows[i].checksum.begin(), rows[i].checksum.end(), list[i].checksum.begin()));
        EXPECT_GE(rows[i].execution_time, 0);  // -1 was replaced by the duration
        EXPECT_EQ(rows[i].installed_on.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
        EXPECT_EQ(rows[i].installed_on[10], ' ');
    }
    EXPECT_EQ(count(*pool_, "child"), 1);
    auto conn = must_acquire(*pool_);
    EXPECT_EQ(schema_version(*conn).value(), 3);
}

TEST_F(MigrationsTest, ReRunAppliesNothing) {
    const auto list = synthetic();
    ASSERT_TRUE(run_migrations(*pool_, list));
    const auto before = ledger(*pool_);
    ASSERT_TRUE(run_migrations(*pool_, list));
    EXPECT_TRUE(same(before, ledger(*pool_)));
    EXPECT_EQ(count(*pool_, "parent"), 1);  // the seed did not run twice
}

TEST_F(MigrationsTest, AppliesOnlyTheMissingVersions) {
    auto list = synthetic();
    // The span shows the runner only versions 1 and 2, which leaves the seed pending for the
    // second run.
    ASSERT_TRUE(run_migrations(*pool_, std::span(list).first(2)));
    const auto before = ledger(*pool_);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(run_migrations(*pool_, list));
    const auto after = ledger(*pool_);
    ASSERT_EQ(after.size(), 3u);
    // The range ends before index 2, so only versions 1 and 2 are compared: the second run must
    // add its row without touching theirs.
    EXPECT_TRUE(same(before, std::vector<LedgerRow>(after.begin(), after.begin() + 2)));
    EXPECT_EQ(count(*pool_, "child"), 1);
}

TEST_F(MigrationsTest, LedgerVersionAboveTheNewestFailsBeforeApplyingAnything) {
    auto list = synthetic();
    ASSERT_TRUE(run_migrations(*pool_, std::span(list).first(2)));
    // Version 1's checksum serves only as a value of the right length. No list entry has version
    // 99, so there is nothing to compare it with and the refusal has to come from the version
    // itself.
    ASSERT_TRUE(
        pool_->execute("INSERT INTO applied_migrations (version, description, success, checksum, "
                       "execution_time) VALUES (99, 'future', TRUE, ?, 1)",
                       Blob(list[0].checksum.data(), 48)));
    auto result = run_migrations(*pool_, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "migration 99 was previously applied but is missing in the resolved migrations");
    EXPECT_EQ(count(*pool_, "parent"), 0);  // version 3 did not run
}

TEST_F(MigrationsTest, ChangedChecksumFailsAtThatVersionAndAppliesNothingAfter) {
    auto list = synthetic();
    list.push_back(make_migration(4, "more", "CREATE TABLE later (x);"));
    ASSERT_TRUE(run_migrations(*pool_, std::span(list).first(2)));

    // Each change receives a private copy of the list. The first two cases ignore it and alter the
    // stored row, the third leaves the database alone and alters the script.
    struct Case {
        std::string name;
        std::function<void(std::vector<SchemaMigration>&)> change;
    };
    const Case cases[] = {
        {"stored checksum with one changed byte", [&](auto&) { flip_stored_checksum_byte(*pool_, 2); }},
        {"stored checksum one byte short",
         [&](auto&) {
             // SQL substr counts from 1 and works on bytes for a blob, so this keeps bytes 1 to 47
             // of 48 and drops the last. A comparison of only the bytes present would wrongly
             // accept it.
             ASSERT_TRUE(
                 pool_->execute("UPDATE applied_migrations SET checksum = substr(checksum, 1, 47) "
                                "WHERE version = 2"));
         }},
        {"script changed after it was applied",
         [&](auto& l) { l[1] = make_migration(2, "create children", l[1].sql + "-- edited\r\n"); }},
    };
    // Taken while only versions 1 and 2 are recorded. The comparison after the loop shows that the
    // refused runs added no row and that each case's damage was undone.
    const auto good = ledger(*pool_);
    for (const auto& tc : cases) {
        // Copying per case keeps an edited script out of the next case, and leaves list[1] with
        // the checksum that the restoring UPDATE needs.
        auto changed = list;
        tc.change(changed);
        auto result = run_migrations(*pool_, changed);
        ASSERT_FALSE(result) << tc.name;
        EXPECT_EQ(result.error(), "migration 2 was previously applied but has been modified") << tc.name;
        EXPECT_EQ(count(*pool_, "parent"), 0) << tc.name;  // 3 and 4 were not applied
        EXPECT_FALSE(pool_->query_one<std::int64_t>("SELECT 1 FROM later")) << tc.name;
        // Put the ledger back for the next case.
        ASSERT_TRUE(pool_->execute("UPDATE applied_migrations SET checksum = ? WHERE version = 2",
                                   Blob(list[1].checksum.data(), 48)));
    }
    EXPECT_TRUE(same(good, ledger(*pool_)));
}

TEST_F(MigrationsTest, HalfAppliedRowIsRefused) {
    auto list = synthetic();
    ASSERT_TRUE(run_migrations(*pool_, std::span(list).first(2)));
    // The checksum still matches, so the success flag is the only reason left to refuse the run.
    ASSERT_TRUE(pool_->execute("UPDATE applied_migrations SET success = FALSE WHERE version = 2"));
    auto result = run_migrations(*pool_, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "migration 2 is partially applied; fix and remove row from `applied_migrations` table");
    EXPECT_EQ(count(*pool_, "parent"), 0);
}

// A version that is no whole number names no migration: refused saying so,
// not as a value of the wrong type.
TEST_F(MigrationsTest, AVersionThatIsNoWholeNumberIsRefused) {
    auto list = synthetic();
    ASSERT_TRUE(run_migrations(*pool_, std::span(list).first(2)));
    // SQLite column types are not strict: a column with integer affinity keeps 2.5 as a real
    // number, since converting it would lose the fraction. The ledger can therefore hold such a
    // version.
    ASSERT_TRUE(pool_->execute("UPDATE applied_migrations SET version = 2.5 WHERE version = 2"));
    auto result = run_migrations(*pool_, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "a migration is recorded in `applied_migrations` under the version 2.5, which is not a whole number");
    EXPECT_EQ(count(*pool_, "parent"), 0);
}

TEST_F(MigrationsTest, FailingScriptLeavesTheDatabaseUnchangedAndNamesTheVersion) {
    auto list = synthetic();
    // Two statements succeed before the third fails, so both an inserted row and a new table have
    // to be rolled back.
    list[2] = make_migration(3, "seed",
                             "INSERT INTO parent (id, v) VALUES (1, 'one');\r\n"
                             "CREATE TABLE half (x);\r\n"
                             "INSERT INTO nowhere VALUES (1);\r\n");
    auto result = run_migrations(*pool_, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "while executing migration 3: error returned from database: (code: 1) no such table: nowhere");
    // Versions 1 and 2 stay recorded: only the failing migration is undone, not the whole run.
    EXPECT_EQ(ledger(*pool_).size(), 2u);
    EXPECT_EQ(count(*pool_, "parent"), 0);
    EXPECT_FALSE(pool_->query_one<std::int64_t>("SELECT 1 FROM half"));

    // Fixed, the same database migrates.
    ASSERT_TRUE(run_migrations(*pool_, synthetic()));
    // Version 3 could run with a different script because its failed attempt left no ledger row,
    // and so no checksum to disagree with.
    EXPECT_EQ(ledger(*pool_).size(), 3u);
}

TEST_F(MigrationsTest, ForeignKeysAreOffOnlyWhileMigrating) {
    // The fixture's pool is closed first, since this test needs another file and its own
    // connection limit.
    pool_->close();
    pool_ = must_open(dir_ / "fk.db", PoolOptions{.max_connections = 2});
    auto list = synthetic();
    // Rebuilding the parent table (copy, drop, rename) would cascade-delete
    // the children with foreign keys on; an orphan row would be refused.
    list.push_back(make_migration(4, "rebuild parent",
                                  "CREATE TABLE parent_new (id INTEGER PRIMARY KEY, v TEXT, w TEXT);\r\n"
                                  "INSERT INTO parent_new (id, v) SELECT id, v FROM parent;\r\n"
                                  "DROP TABLE parent;\r\n"
                                  "ALTER TABLE parent_new RENAME TO parent;\r\n"
                                  "INSERT INTO child (parent_id) VALUES (42);\r\n"));
    // Another connection is open (and idle) while the migrations run.
    {
        // Holding both at once makes the pool open two connections. The end of the block gives
        // them back, so the runner can borrow one while the other sits idle.
        auto a = must_acquire(*pool_);
        auto b = must_acquire(*pool_);
    }
    ASSERT_TRUE(run_migrations(*pool_, list));
    // The seeded child survived the drop of parent, and the orphan pointing at 42 was accepted: 1
    // + 1 = 2. With enforcement on, the cascade would have removed the first and the insert of the
    // second would have failed.
    EXPECT_EQ(count(*pool_, "child"), 2);
    auto a = must_acquire(*pool_);
    auto b = must_acquire(*pool_);
    // Both are held together so that two different connections are examined, not the same one
    // borrowed twice.
    for (Connection* c : {&*a, &*b}) {
        EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
        auto orphan = c->execute("INSERT INTO child (parent_id) VALUES (43)");
        ASSERT_FALSE(orphan);
        // SQLite's extended code for a foreign key violation: the constraint code 19 plus 3 * 256.
        EXPECT_EQ(orphan.error().code, 787);
    }
}

TEST_F(MigrationsTest, AFailedRunNeverLeavesAConnectionWithoutForeignKeys) {
    pool_->close();
    // With a limit of one, the borrow after the failure gets either the connection that ran the
    // migrations or its replacement, never an untouched second one.
    pool_ = must_open(dir_ / "fk.db", PoolOptions{.max_connections = 1});
    auto list = synthetic();
    list.push_back(make_migration(4, "broken", "SELECT * FROM nowhere;"));
    ASSERT_FALSE(run_migrations(*pool_, list));
    auto c = must_acquire(*pool_);
    EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
}

TEST_F(MigrationsTest, DownMigrationsAreSkippedAndNoTxScriptsRunBare) {
    auto list = synthetic();
    // Had this script run, parent would be gone and the count below would fail. It leaves no
    // ledger row either, so the ledger holds versions 1, 2, 3 and 5.
    list.push_back(make_migration(4, "down", "DROP TABLE parent;", MigrationKind::reversible_down));
    // A script that manages its own transaction must run outside one.
    list.push_back(make_migration(5, "own transaction", "BEGIN; CREATE TABLE own (x); COMMIT;", MigrationKind::simple,
                                  /*no_tx=*/true));
    ASSERT_TRUE(run_migrations(*pool_, list));
    EXPECT_EQ(count(*pool_, "parent"), 1);
    EXPECT_EQ(count(*pool_, "own"), 0);
    const auto rows = ledger(*pool_);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.back().version, 5);

    // The same kind of script without no_tx: its BEGIN meets the transaction the runner has
    // already opened, and SQLite refuses to nest them.
    auto in_tx = synthetic();
    in_tx.push_back(make_migration(6, "own transaction", "BEGIN; CREATE TABLE own2 (x); COMMIT;"));
    // A fresh database keeps this half apart from the first one, whose ledger holds a version 5
    // that in_tx lacks.
    TempDir other;
    auto pool = must_open(other / "o.db");
    auto result = run_migrations(*pool, in_tx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "while executing migration 6: error returned from database: (code: 1) cannot start a "
              "transaction within a transaction");
}

// ---------------------------------------------------------------- the embedded schema

TEST(EmbeddedMigrations, AreTheMigrationFilesByteForByte) {
    const fs::path dir = fs::path(PLIVON_SOURCE_DIR) / "migrations";
    // Directory iteration has no set order; the map sorts the files by number.
    std::map<std::int64_t, fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".sql") continue;
        // stoll stops at the first character that is not a digit, so "042_some_words.sql" gives
        // 42, and it throws for a name that starts with no number. Of two files with the same
        // number emplace keeps only one, which leaves the map smaller than the folder.
        files.emplace(std::stoll(e.path().filename().string()), e.path());
    }
    const auto& embedded = embedded_migrations();
    // Fatal, because the loop below steps through the map once per embedded migration and would
    // run off its end if there were more of them than files.
    ASSERT_EQ(embedded.size(), files.size());
    // Goes up with each migration added, as do the count and newest version in the next test.
    ASSERT_EQ(embedded.size(), 94u);
    auto next_file = files.begin();
    for (const auto& m : embedded) {
        // Walking the sorted map in step also proves that the embedded list is in ascending order.
        EXPECT_EQ(m.version, (next_file++)->first);
        const fs::path& file = files.at(m.version);
        EXPECT_EQ(m.sql, read_file(file)) << file;
        EXPECT_EQ(m.checksum, sha384(read_file(file))) << file;
        // "042_some_words.sql" -> "some words"
        std::string stem = file.stem().string();
        // For "042_some_words" the underscore is at 3, so the text from 4 on, "some_words", is
        // kept. Later underscores become spaces.
        std::string desc = stem.substr(stem.find('_') + 1);
        std::replace(desc.begin(), desc.end(), '_', ' ');
        EXPECT_EQ(m.description, desc);
        EXPECT_EQ(m.kind, MigrationKind::simple);
        EXPECT_FALSE(m.no_tx);
        // Lines end in CR LF.
        for (std::size_t i = m.sql.find('\n'); i != std::string::npos; i = m.sql.find('\n', i + 1)) {
            // The test for i > 0 comes first so that a script beginning with a line feed does not
            // read before its start.
            ASSERT_TRUE(i > 0 && m.sql[i - 1] == '\r') << file << " has a bare LF at byte " << i;
        }
    }
    EXPECT_EQ(embedded.front().description, "initial");
    EXPECT_EQ(embedded_migrations_up_to(60).size(), 60u);
    EXPECT_EQ(embedded_migrations_up_to(0).size(), 0u);
}

TEST(EmbeddedMigrations, ANewDatabaseReachesTheNewestVersion) {
    TempDir dir;
    auto pool = must_open(dir / "plivon.db");
    ASSERT_TRUE(pool);
    // Without a list the runner applies the embedded migrations.
    auto result = run_migrations(*pool);
    ASSERT_TRUE(result) << result.error();
    const auto rows = ledger(*pool);
    const auto& embedded = embedded_migrations();
    ASSERT_EQ(rows.size(), 94u);
    ASSERT_EQ(rows.size(), embedded.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].version, embedded[i].version);
        EXPECT_TRUE(rows[i].success);
        EXPECT_EQ(rows[i].checksum.size(), 48u);
    }
    auto c = must_acquire(*pool);
    // The newest version is 97 although there are 94 migrations: the count of rows is not the
    // version number.
    EXPECT_EQ(schema_version(*c).value(), 97);
    EXPECT_EQ(c->query_scalar<std::string>("PRAGMA integrity_check").value(), "ok");
    // Migrations run with foreign keys off, so a script could leave orphans unnoticed. This check
    // returns a row for each violation; "table" is quoted because it is an SQL keyword.
    EXPECT_EQ(c->query_all<std::string>("SELECT \"table\" FROM pragma_foreign_key_check").value().size(), 0u);
    // The key-value stores exist.
    EXPECT_TRUE(c->query_one<std::string>("SELECT value FROM cloud_sync_state"));
    EXPECT_TRUE(c->query_one<std::string>("SELECT value FROM app_settings"));
}

TEST(EmbeddedMigrations, ADatabaseAtAnOlderVersionGetsTheRest) {
    TempDir dir;
    auto pool = must_open(dir / "plivon.db");
    ASSERT_TRUE(run_migrations(*pool, embedded_migrations_up_to(60)));
    const auto before = ledger(*pool);
    ASSERT_EQ(before.size(), 60u);
    ASSERT_TRUE(run_migrations(*pool));
    const auto after = ledger(*pool);
    ASSERT_EQ(after.size(), 94u);
    // Bringing the database up to date must leave the first 60 rows exactly as they were.
    EXPECT_TRUE(same(before, std::vector<LedgerRow>(after.begin(), after.begin() + 60)));
    EXPECT_TRUE(run_migrations(*pool));
    EXPECT_TRUE(same(after, ledger(*pool)));
}

// A database that already took a later number (one that landed first) gets
// a lower one added since, and its tables keep an index for each lookup the
// dropped ones served.
TEST(EmbeddedMigrations, ALowerNumberAddedLaterIsAppliedToADatabaseAlreadyPastIt) {
    TempDir dir;
    auto pool = must_open(dir / "plivon.db");
    std::vector<SchemaMigration> without_88;
    for (const auto& m : embedded_migrations()) {
        if (m.version != 88) without_88.push_back(m);
    }
    // Shows that version 88 exists and was left out exactly once; otherwise the rest of the test
    // would prove nothing.
    ASSERT_EQ(without_88.size() + 1, embedded_migrations().size());
    ASSERT_TRUE(run_migrations(*pool, without_88));
    const auto index_count = [&] {
        return pool
            ->query_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name IN "
                "('idx_inventory_levels_business', 'idx_inventory_levels_outlet', 'idx_item_ingredients_item', "
                "'idx_purchase_orders_business')")
            .value();
    };
    ASSERT_EQ(index_count(), 4);
    // Version 88 is the only one pending, so the drop from four indexes to none is its doing.
    ASSERT_TRUE(run_migrations(*pool));
    EXPECT_EQ(index_count(), 0);
    EXPECT_EQ(ledger(*pool).size(), embedded_migrations().size());
    auto c = must_acquire(*pool);
    // Version 88 was applied last, yet the schema version is still the highest number recorded.
    EXPECT_EQ(schema_version(*c).value(), embedded_migrations().back().version);
    // The index is matched as the start of a name, so "idx_purchase_orders_" accepts any index
    // whose name begins that way.
    struct Lookup {
        std::string sql;
        std::string index;
    };
    for (const Lookup& l : std::vector<Lookup>{
             {"SELECT * FROM inventory_levels WHERE business_id = 'b'", "idx_inventory_levels_business_outlet_item"},
             {"SELECT * FROM inventory_levels WHERE business_id = 'b' AND outlet_id = 'o'",
              "idx_inventory_levels_business_outlet_item"},
             {"SELECT * FROM item_ingredients WHERE business_id = 'b' AND item_id = 'i'",
              "idx_item_ingredients_unique"},
             {"SELECT * FROM purchase_orders WHERE business_id = 'b'", "idx_purchase_orders_"},
         }) {
        std::string details;
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(c->raw(), ("EXPLAIN QUERY PLAN " + l.sql).c_str(), -1, &stmt, nullptr), SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN is the readable detail. Its text is valid only until
            // the next step, so it is copied at once.
            details += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
            details += "; ";
        }
        sqlite3_finalize(stmt);
        // A scan of the whole table has no "USING INDEX" in its plan and fails here. A plan that
        // reads "USING COVERING INDEX" would not match either.
        EXPECT_NE(details.find("USING INDEX " + l.index), std::string::npos) << l.sql << ": " << details;
    }
}

}  // namespace
}  // namespace plivon::db::testing
