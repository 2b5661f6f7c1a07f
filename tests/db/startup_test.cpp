// Opening the database at start-up, the rebuild after failed migrations, and
// removing database files.

#include "db/startup.hpp"
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db_fixtures.hpp"

namespace plivon::db::testing {
namespace {

// Runs the start-up code against real database files in temporary folders, then checks what can be
// read back, what lies on disk and what was logged. Most rebuild tests first make a database whose
// stored checksum no longer matches, then call init_pool on the same folder and compare the
// carried-over sync state with the list they wrote. The log capture begins only after that
// preparation, so it holds just the messages of the start being tested. The app_settings row acts
// as a marker: a rebuild drops it, so its value tells which database a file holds.
struct KeyValue {
    std::string key;
    std::string value;
};
BOOST_DESCRIBE_STRUCT(KeyValue, (), (key, value))

bool operator==(const KeyValue& a, const KeyValue& b) { return a.key == b.key && a.value == b.value; }

// Directory iteration has no fixed order, so the names are sorted to let tests compare the whole
// folder with a literal list. An unexpected extra file then fails the test as surely as a missing
// one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ORDER BY key makes the result comparable with a list written in key order. A failed query
// records a test failure and gives an empty list, so the calling test continues.
std::vector<KeyValue> sync_state(DbPool& pool) {
    auto rows = pool.query_all<KeyValue>("SELECT key, value FROM cloud_sync_state ORDER BY key");
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<KeyValue>{};
}

// Opens a current database in `dir`, writes device state and other rows, and
// changes the stored checksum of version 5 so the next start must rebuild.
std::vector<KeyValue> prepare_outdated(const fs::path& dir, std::string_view tag) {
    auto pool = init_pool(dir);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error());
    if (!pool) return {};
    // The keys stand in ascending order, as sync_state returns them, so the list can be compared
    // directly. The quotes in the outlet value check that text with SQL punctuation survives the
    // copy into a rebuilt database.
    std::vector<KeyValue> state = {{"device_id", fmt::format("dev-{}", tag)},
                                   {"jwt_secret", "0123456789abcdef0123456789abcdef"},
                                   {"selected_outlet_id", fmt::format("outlet '{}'", tag)}};
    for (const auto& kv : state) {
        // REPLACE matters when a folder is prepared twice: the rebuild has carried device_id over,
        // and the second call must turn "dev-first" into "dev-second" instead of failing on the
        // existing key.
        EXPECT_TRUE(
            (*pool)->execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", kv.key, kv.value));
    }
    EXPECT_TRUE(
        (*pool)->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('local_counter_id', ?)", tag));
    // The damage is done after init_pool has accepted the migrations, so this pool works normally
    // and the mismatch is met only by the next start.
    flip_stored_checksum_byte(**pool, 5);
    return state;
}

// ---------------------------------------------------------------- remove_database_files

TEST(RemoveDatabaseFiles, RemovesTheFileAndItsSideFilesIgnoringMissingOnes) {
    TempDir dir;
    const auto db = dir / "restore-staging.db";
    remove_database_files(db);  // none of them exists: nothing happens
    EXPECT_TRUE(names_in(dir.path()).empty());

    write_file(dir / "restore-staging.db-wal", "w");  // only a -wal, no main file
    write_file(dir / "plivon.db", "keep");
    remove_database_files(db);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plivon.db"}));

    // Four of these names belong to the database and must go. The .bak file shares the prefix but
    // is a copy, so removal by prefix alone would fail the check below.
    for (const char* name : {"restore-staging.db", "restore-staging.db-journal", "restore-staging.db-wal",
                             "restore-staging.db-shm", "restore-staging.db.bak"}) {
        write_file(dir / name, "x");
    }
    remove_database_files(db);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plivon.db", "restore-staging.db.bak"}));
}

// ---------------------------------------------------------------- init_pool

TEST(InitPool, FirstStartCreatesAndMigratesWithoutACopy) {
    TempDir dir;
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    auto c = must_acquire(**pool);
    // The schema version is written out here and in the rebuild test, so both numbers have to
    // follow when the embedded migrations grow.
    EXPECT_EQ(schema_version(*c).value(), 97);
    EXPECT_FALSE(fs::exists(dir / "plivon.db.bak"));
    // The mode is octal: read and write for the owner, nothing for group or others.
    EXPECT_EQ(file_mode(dir / "plivon.db"), 0600u);
    EXPECT_FALSE(capture.contains("Migration failed"));
}

TEST(InitPool, ACurrentDatabaseOpensUnchanged) {
    TempDir dir;
    auto state = prepare_outdated(dir.path(), "a");
    {
        // Undo the damage: this database is current.
        auto pool = must_open(dir / "plivon.db");
        // The list counts from zero, so index 4 holds migration 5, the one whose stored checksum
        // was changed.
        const auto& v5 = embedded_migrations()[4];
        ASSERT_TRUE(pool->execute("UPDATE applied_migrations SET checksum = ? WHERE version = 5",
                                  Blob(v5.checksum.data(), v5.checksum.size())));
    }
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_FALSE(capture.contains("Migration failed"));
    EXPECT_EQ(sync_state(**pool).size(), 3u);
    // The query has no WHERE because the table holds one row here. Finding "a" proves that no
    // rebuild took place, since a rebuilt database has an empty app_settings.
    EXPECT_EQ((*pool)->query_scalar<std::string>("SELECT value FROM app_settings").value(), "a");
    EXPECT_FALSE(fs::exists(dir / "plivon.db.bak"));
}

TEST(InitPool, ChangedChecksumRebuildsKeepingOnlyTheSyncState) {
    TempDir dir;
    const auto state = prepare_outdated(dir.path(), "first");
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();

    EXPECT_TRUE(
        capture.contains("Migration failed (migration 5 was previously applied but has been modified); "
                         "backing up DB and retrying fresh"));
    EXPECT_FALSE(capture.contains("Could not restore from backup"));

    // The fresh database: full schema, the sync state, nothing else.
    auto c = must_acquire(**pool);
    EXPECT_EQ(schema_version(*c).value(), 97);
    EXPECT_EQ(sync_state(**pool), state);
    // Migrations leave this table empty, so a count of zero shows that the old marker row was not
    // carried over with the sync state.
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM app_settings").value(), 0);
    // SQLite keeps this setting, and the list of attached databases read next, per connection.
    // Both checks therefore describe the borrowed connection, not the file.
    EXPECT_EQ(c->query_scalar<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'bak'").value(),
              0);  // the copy is detached

    // Only the fresh database's own files beside the copy: the old -wal and
    // -shm are gone, and the read-only attach left no side files of the copy.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"plivon.db", "plivon.db-shm", "plivon.db-wal", "plivon.db.bak"}));

    // The copy: the old file with its log folded in, private, never written.
    ASSERT_TRUE(fs::exists(dir / "plivon.db.bak"));
    EXPECT_EQ(file_mode(dir / "plivon.db.bak"), 0600u);
    // The copy is opened only after the folder has been listed, because an open connection may
    // itself create side files next to it.
    auto copy = must_open(dir / "plivon.db.bak");
    EXPECT_EQ(copy->query_scalar<std::string>("SELECT value FROM app_settings").value(), "first");
    // The copy must still hold the altered checksum: it preserves the database as the failed start
    // found it.
    EXPECT_NE(copy->query_scalar<Bytes>("SELECT checksum FROM applied_migrations WHERE version = 5").value(),
              Bytes(embedded_migrations()[4].checksum.begin(), embedded_migrations()[4].checksum.end()));
}

TEST(InitPool, ALaterRebuildNeverDestroysAnEarlierCopy) {
    TempDir dir;
    prepare_outdated(dir.path(), "first");
    // The returned pool is a temporary that is released at the end of this statement, before the
    // copy is read and the folder prepared again.
    ASSERT_TRUE(init_pool(dir.path()));
    const std::string first_copy = read_file(dir / "plivon.db.bak");
    // Without this check, two empty reads would compare equal later and prove nothing about the
    // copy being preserved.
    ASSERT_FALSE(first_copy.empty());

    // The rebuilt database goes out of date again, with new device state.
    const auto state = prepare_outdated(dir.path(), "second");
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_FALSE(capture.contains("Could not restore from backup"));

    EXPECT_EQ(read_file(dir / "plivon.db.bak"), first_copy);
    std::vector<std::string> copies;
    for (const auto& name : names_in(dir.path())) {
        // regex_match needs the whole name to fit, so neither the plain plivon.db.bak nor a side
        // file of a timestamped copy is counted.
        if (std::regex_match(name, std::regex(R"(plivon\.db\.bak\.\d{8}T\d{6}Z)"))) copies.push_back(name);
    }
    // Stops the test unless there is exactly one timestamped copy, as the lines below index the
    // first element.
    ASSERT_EQ(copies.size(), 1u) << fmt::format("{}", fmt::join(names_in(dir.path()), ", "));
    EXPECT_EQ(file_mode(dir / copies[0]), 0600u);
    // The state came from the newer copy.
    EXPECT_EQ(sync_state(**pool), state);
    auto newer = must_open(dir / copies[0]);
    EXPECT_EQ(newer->query_scalar<std::string>("SELECT value FROM app_settings").value(), "second");
}

TEST(InitPool, AFileThatIsNotADatabaseFailsWithoutARebuild) {
    TempDir dir;
    // The content does not start with SQLite's file header, which gives code 26. The file must
    // then stay byte for byte as it was, because this failure is not one that a rebuild answers.
    const std::string junk(8192, 'j');
    write_file(dir / "plivon.db", junk);
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "error returned from database: (code: 26) file is not a database");
    EXPECT_EQ(read_file(dir / "plivon.db"), junk);
    EXPECT_FALSE(fs::exists(dir / "plivon.db.bak"));
    EXPECT_FALSE(capture.contains("Migration failed"));
}

TEST(InitPool, AFailingStatementAlsoRebuilds) {
    TempDir dir;
    // A database at version 2 whose next migration cannot run (the table it
    // alters has been dropped by hand).
    {
        // The inner scope releases this pool before init_pool opens the same file.
        auto pool = must_open(dir / "plivon.db");
        ASSERT_TRUE(run_migrations(*pool, embedded_migrations_up_to(1)));
        ASSERT_TRUE(pool->execute("INSERT INTO cloud_sync_state (key, value) VALUES ('device_id', 'd1')"));
        // Enforcement goes off first because SQLite's DROP TABLE otherwise deletes the rows
        // implicitly, which foreign keys can block or pass on to other tables.
        ASSERT_TRUE(pool->execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE outlets;"));
    }
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    // The expected text stops before the version number, so the test does not depend on which
    // migration is the first to fail.
    EXPECT_TRUE(capture.contains("Migration failed (while executing migration "));
    EXPECT_EQ(sync_state(**pool), (std::vector<KeyValue>{{"device_id", "d1"}}));
    EXPECT_TRUE(fs::exists(dir / "plivon.db.bak"));
}

TEST(InitPool, RebuildWorksInAFolderWithQuoteHashPercentAndQuestionMark) {
    // In a SQLite URI, # starts the fragment, ? the query and % an escape, while a quote would end
    // an SQL string literal. If the path were used raw, the copy could not be attached under its
    // real name and the sync state would be lost, which the comparison below would show.
    TempDir dir("-it's #1 100% ?ok");
    const auto state = prepare_outdated(dir.path(), "odd");
    log::Capture capture;
    auto pool = init_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE(capture.contains("Migration failed"));
    EXPECT_FALSE(capture.contains("Could not restore from backup"));
    EXPECT_EQ(sync_state(**pool), state);
    EXPECT_TRUE(fs::exists(dir / "plivon.db.bak"));
}

// ---------------------------------------------------------------- init_pool after a restore

// A migrated database file at `file`, its app_settings marked with `tag`.
void marked_database(const fs::path& file, std::string_view tag) {
    auto pool = must_open(file);
    ASSERT_TRUE(run_migrations(*pool));
    ASSERT_TRUE(pool->execute("INSERT INTO app_settings (key, value) VALUES ('local_counter_id', ?)", tag));
    // Moves the write-ahead log into the main file and empties it, so the main file alone holds
    // the marker. The cases below depend on that when they link the file under a second name.
    ASSERT_TRUE(pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    pool->close();
}

// The marker of a database file; "(unreadable)" for a file that holds none.
std::optional<std::string> marker_of(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    // Uses open_pool because failing to open is an expected answer here: one case leaves plain
    // junk under the name being read.
    auto pool = open_pool(file);
    if (!pool) return "(unreadable)";
    auto v = (*pool)->query_one<std::string>("SELECT value FROM app_settings WHERE key = 'local_counter_id'");
    // The result has two layers: the query can fail, or succeed without finding a row. Both count
    // as unreadable, while a missing file has already returned nullopt.
    return v && *v ? **v : "(unreadable)";
}

// What a restore, and a kill at any moment of it or of the start after it,
// can leave beside the database (the database the restore replaced kept as
// plivon.db.before-restore), and what the next start opens: the restored
// database whenever it opens, the one it replaced otherwise, never an empty
// one; the kept file is gone after it either way. A put-back is reported to
// the start with its reason and where the restored file went.
TEST(InitPool, AfterARestoreOpensTheRestoredDatabaseOrPutsBackTheOneItReplaced) {
    struct Case {
        const char* left;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // folder as its argument.
        void (*make)(const fs::path& dir);
        const char* opened;                // the marker of the database the start opens
        std::optional<std::string> aside;  // the marker of plivon.db.bak; none: no such file
        const char* logged;
        const char* undone;  // the start of the reason reported; null: no restore undone
        bool set_aside;      // the report names plivon.db.bak
    };
    const std::vector<Case> cases = {
        {"a restore ended before its swap",
         [](const fs::path& dir) {
             marked_database(dir / "plivon.db", "old");
             // A hard link gives one file two names, so at this point nothing has been replaced.
             // The start must open "old" and drop the second name without setting anything aside.
             fs::create_hard_link(dir / "plivon.db", dir / "plivon.db.before-restore");
             write_file(dir / "plivon.db.before-restore.tmp", "a keep cut short");
         },
         "old", std::nullopt, nullptr, nullptr, false},
        {"a restored database that opens (the restore stands)",
         [](const fs::path& dir) {
             marked_database(dir / "plivon.db", "restored");
             marked_database(dir / "plivon.db.before-restore", "old");
         },
         "restored", std::nullopt, "The restored database opened; the database it replaced is removed", nullptr, false},
        {"a restored database whose history the migrations refuse",
         [](const fs::path& dir) {
             marked_database(dir / "plivon.db", "restored");
             // The pool is a temporary that lasts until the end of the statement, so the checksum
             // is changed and the file released before the kept database is written.
             flip_stored_checksum_byte(*must_open(dir / "plivon.db"), 5);
             marked_database(dir / "plivon.db.before-restore", "old");
         },
         "old", "restored",
         "The restored database cannot be opened as it is (migration 5 was previously applied but has been "
         "modified); putting back the database that the restore replaced",
         "migration 5 was previously applied but has been modified", true},
        {"a restored file that is no database",
         [](const fs::path& dir) {
             // The junk file is expected to be set aside too, which is why marker_of must report
             // "(unreadable)" for plivon.db.bak and not a missing file.
             write_file(dir / "plivon.db", std::string(8192, 'j'));
             marked_database(dir / "plivon.db.before-restore", "old");
         },
         "old", "(unreadable)",
         "The restored database cannot be opened as it is (error returned from database: (code: 26) file is not a "
         "database)",
         "error returned from database: (code: 26) file is not a database", true},
        {"a put-back cut short between its renames",
         [](const fs::path& dir) {
             // There is no plivon.db at all: the restored file has already become plivon.db.bak,
             // and the kept one has not yet taken its place. The start finishes the second rename.
             // Its report leaves set_aside empty although the copy exists, because an earlier
             // start moved it.
             marked_database(dir / "plivon.db.bak", "restored");
             marked_database(dir / "plivon.db.before-restore", "old");
         },
         "old", "restored", "Put back the database that a restore replaced",
         "the start before this one could not open it, and was stopped while it put the database from before the "
         "restore back",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir.path());
        log::Capture capture;
        StartReport report;
        auto pool = init_pool(dir.path(), embedded_migrations(), {}, &report);
        ASSERT_TRUE(pool) << c.left << ": " << pool.error();
        // This has to be an ASSERT, since the block below dereferences restore_undone whenever a
        // reason is expected.
        ASSERT_EQ(report.restore_undone.has_value(), c.undone != nullptr) << c.left;
        if (c.undone != nullptr) {
            EXPECT_TRUE(report.restore_undone->reason.starts_with(c.undone)) << report.restore_undone->reason;
            EXPECT_EQ(report.restore_undone->set_aside,
                      c.set_aside ? std::optional<fs::path>(dir / "plivon.db.bak") : std::nullopt)
                << c.left;
        }
        EXPECT_EQ(
            (*pool)->query_one<std::string>("SELECT value FROM app_settings WHERE key = 'local_counter_id'").value(),
            c.opened)
            << c.left;
        (*pool)->close();
        EXPECT_FALSE(fs::exists(dir / "plivon.db.before-restore")) << c.left;
        EXPECT_FALSE(fs::exists(dir / "plivon.db.before-restore.tmp")) << c.left;
        // A refused restore must end in a put-back. The ordinary rebuild, which logs this text,
        // would give a database without the marker row.
        EXPECT_FALSE(capture.contains("Migration failed")) << c.left;
        // Comparing optionals covers both outcomes: nullopt demands that the file is absent, a
        // string demands that it exists with that marker.
        EXPECT_EQ(marker_of(dir / "plivon.db.bak"), c.aside) << c.left;
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.left;
        }
    }
}

// ---------------------------------------------------------------- carry_over_sync_state

TEST(CarryOverSyncState, CopiesRowsKeepsPresentOnesAndNeverWritesTheCopy) {
    TempDir dir;
    {
        auto old = must_open(dir / "old.db");
        ASSERT_TRUE(
            old->execute_batch("CREATE TABLE cloud_sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                               "INSERT INTO cloud_sync_state VALUES ('a', 'old-a'), ('b', 'old-b');"));
    }
    // Read after the scope above has released the old database and before the carry-over, so any
    // later difference in the bytes would come from the carry-over.
    const std::string copy_bytes = read_file(dir / "old.db");
    auto pool = must_open(dir / "new.db");
    ASSERT_TRUE(run_migrations(*pool));
    // Key "a" now exists on both sides and "b" only in the old file. The result must be new-a and
    // old-b: present rows win and missing ones are filled in.
    ASSERT_TRUE(pool->execute("INSERT INTO cloud_sync_state (key, value) VALUES ('a', 'new-a')"));
    ASSERT_TRUE(carry_over_sync_state(*pool, dir / "old.db"));
    EXPECT_EQ(sync_state(*pool), (std::vector<KeyValue>{{"a", "new-a"}, {"b", "old-b"}}));
    EXPECT_EQ(read_file(dir / "old.db"), copy_bytes);
    // The copy is attached read-only: a write through it fails.
    auto c = must_acquire(*pool);
    ASSERT_TRUE(c->execute("ATTACH DATABASE ? AS bak", readonly_database_uri(dir / "old.db")));
    auto write = c->execute("DELETE FROM bak.cloud_sync_state");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
    // An attachment lasts as long as its connection, so the name bak is freed before this
    // connection goes back to the pool.
    ASSERT_TRUE(c->execute_batch("DETACH DATABASE bak"));
}

TEST(CarryOverSyncState, ACopyWithoutTheTableGivesNoRowsAndNoError) {
    TempDir dir;
    {
        auto old = must_open(dir / "old.db");
        ASSERT_TRUE(old->execute_batch("CREATE TABLE other (x)"));
    }
    auto pool = must_open(dir / "new.db");
    ASSERT_TRUE(run_migrations(*pool));
    EXPECT_TRUE(carry_over_sync_state(*pool, dir / "old.db"));
    EXPECT_TRUE(sync_state(*pool).empty());
    auto c = must_acquire(*pool);
    // The way out without any rows must detach as well; otherwise the name bak would still be
    // taken on a pooled connection.
    EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'bak'").value(), 0);
}

TEST(CarryOverSyncState, ACopyThatCannotBeAttachedFailsWithTheDatabaseError) {
    TempDir dir;
    auto pool = must_open(dir / "new.db");
    ASSERT_TRUE(run_migrations(*pool));
    auto result = carry_over_sync_state(*pool, dir / "missing.db");
    ASSERT_FALSE(result);
    // Only the start of the message is compared, which leaves open whatever detail follows it.
    EXPECT_TRUE(result.error().starts_with("error returned from database: (code: 14) unable to open database"))
        << result.error();
    EXPECT_FALSE(fs::exists(dir / "missing.db"));  // read-only: nothing created
}

TEST(ReadonlyDatabaseUri, EscapesWhatSqliteUriNamesReserve) {
    // In the second row # becomes %23, % becomes %25 and ? becomes %3F, so the one raw ? left is
    // the one that begins mode=ro; spaces and quotes stay. In the third, two extra slashes form an
    // empty authority: without them SQLite would read "server" as the authority and not as part of
    // the path. A relative path gets no slash and stays relative.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/plivon.db.bak", "file:/data/plivon.db.bak?mode=ro"},
        {"/it's #1 100% ?ok/plivon.db.bak", "file:/it's %231 100%25 %3Fok/plivon.db.bak?mode=ro"},
        {"//server/share/x.db", "file:////server/share/x.db?mode=ro"},
        {"relative/x.db", "file:relative/x.db?mode=ro"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(readonly_database_uri(path), uri);
}

}  // namespace
}  // namespace plivon::db::testing
