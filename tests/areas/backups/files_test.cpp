// The backup files on their own: names, series, pruning, the listing and
// the check of a file chosen for a restore.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "areas/backups/files.hpp"
#include "areas/backups/service.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace plivon::backups {
namespace {

namespace fs = std::filesystem;

// The time of day is pinned to 09:05:07, so the cases that use this helper differ by date alone.
LocalStamp on(int y, unsigned m, unsigned d) { return LocalStamp{y, m, d, 9, 5, 7}; }

// Binary mode keeps the size on disk equal to the length of the string, which the size checks rely
// on. The stream closes on return, so the bytes are written out before the next step looks at the
// file.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A directory iterator promises no order, so the names are sorted to let tests compare the whole
// folder with one exact list. That also catches a file that should have been left alone.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A SQLite file with the given script run on it.
void make_db(const fs::path& p, const char* script) {
    auto conn = db::Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // compiles only in a function returning void.
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch(script).has_value());
}

TEST(BackupNames, DatesAndIsoWeeks) {
    struct Case {
        LocalStamp at;
        std::string daily, weekly;
    };
    // An ISO week belongs to the year its Thursday falls in. Monday 2024-12-30 shares a week with
    // Thursday 2025-01-02, hence 2025-W01; Sunday 2021-01-03 shares one with Thursday 2020-12-31,
    // hence 2020-W53.
    const std::vector<Case> cases = {
        // The week-based year is not the calendar year at either end.
        {on(2024, 12, 30), "plivon-2024-12-30.db", "plivon-week-2025-W01.db"},
        {on(2025, 2, 14), "plivon-2025-02-14.db", "plivon-week-2025-W07.db"},
        {on(2021, 1, 3), "plivon-2021-01-03.db", "plivon-week-2020-W53.db"},
        {on(2026, 12, 31), "plivon-2026-12-31.db", "plivon-week-2026-W53.db"},
        {on(2025, 3, 3), "plivon-2025-03-03.db", "plivon-week-2025-W10.db"},  // a Monday opens its week
        {on(2025, 3, 2), "plivon-2025-03-02.db", "plivon-week-2025-W09.db"},  // a Sunday closes it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daily_file_name(c.at), c.daily);
        EXPECT_EQ(weekly_file_name(c.at), c.weekly);
    }
    EXPECT_EQ(local_datetime_text(LocalStamp{2025, 2, 14, 21, 5, 9}), "2025-02-14T21:05:09");
    // The time of day drops the seconds and pads the hour: 9, 5, 9 gives "09:05".
    EXPECT_EQ(local_time_of_day_text(LocalStamp{2025, 2, 14, 9, 5, 9}), "09:05");
}

TEST(BackupNames, SeriesMembership) {
    struct Case {
        const char* name;
        bool daily, weekly;
    };
    // Membership looks at the prefix and a case-sensitive ".db" ending. What stands between is not
    // checked as a date, so even "plivon-.db" counts as daily.
    const std::vector<Case> cases = {
        {"plivon-2025-02-14.db", true, false},
        {"plivon-week-2025-W07.db", false, true},  // begins with the daily prefix too
        {"plivon-2025-02-14.DB", false, false},
        {"plivon-2025-02-14.db.tmp", false, false},
        {"plivon-2025-02-14.dbx", false, false},
        {"backup-2025-02-14.db", false, false},
        {"plivon-.db", true, false},
        {"plivon-week-.db", false, true},
        {"plivon-old.db", true, false},
    };
    for (const auto& c : cases) {
        // The third argument names a prefix to leave out. Without it "plivon-week-2025-W07.db"
        // would count as daily as well, and pruning the daily series could delete weekly files.
        // The weekly test needs no such exclusion, since its prefix is the longer one.
        EXPECT_EQ(backup_series_file_test(c.name, kDailyPrefix, kWeeklyPrefix), c.daily) << c.name;
        EXPECT_EQ(backup_series_file_test(c.name, kWeeklyPrefix), c.weekly) << c.name;
    }
}

TEST(BackupNames, RetainValues) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be one number with at most a sign before it; a space on either side
    // refuses it. One past the largest 64-bit value gives nothing instead of wrapping round.
    // Negative numbers are returned as they are, because the floor is applied later, by
    // prune_backups.
    const std::vector<Case> cases = {
        {"3", 3},
        {"+5", 5},
        {"-4", -4},
        {"5 ", std::nullopt},
        {" 5", std::nullopt},
        {"five", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retain(c.text), c.value) << c.text;
}

// A copy mark is a space and a number in parentheses, either before the extension or at the very
// end. Letters in the parentheses, as in "(a)", stay part of the name, and a name that is nothing
// but a mark becomes empty.
TEST(BackupNames, CopyMarksSortBesideTheirOriginal) {
    EXPECT_EQ(shorten_file_name("plivon-2025-02-14 (1).db"), "plivon-2025-02-14.db");
    EXPECT_EQ(shorten_file_name("plivon-2025-02-14.db (2)"), "plivon-2025-02-14.db");
    EXPECT_EQ(shorten_file_name("plivon-2025-02-14 (a).db"), "plivon-2025-02-14 (a).db");
    EXPECT_EQ(shorten_file_name(" (3)"), "");
    EXPECT_EQ(shorten_file_name(".hidden (1)"), ".hidden");
}

TEST(BackupPruning, KeepsTheNewestOfEachSeriesOnly) {
    test::TempDir dir;
    for (const char* n : {"plivon-2025-02-10.db", "plivon-2025-02-11.db", "plivon-2025-02-12.db",
                          "plivon-2025-02-13.db", "plivon-week-2025-W05.db", "plivon-week-2025-W06.db",
                          "plivon-week-2025-W07.db", "plivon-2025-02-09.db.tmp", "notes.txt"}) {
        write_bytes(dir / n, "x");
    }
    // The last two arguments are the number to retain and the floor below which it cannot go. Of
    // four daily files the newest three stay, so only 2025-02-10 goes. The weekly files are
    // excluded, and the .tmp file belongs to no series.
    prune_backups(dir.path(), kDailyPrefix, kWeeklyPrefix, 3, 2);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"notes.txt", "plivon-2025-02-09.db.tmp", "plivon-2025-02-11.db",
                                        "plivon-2025-02-12.db", "plivon-2025-02-13.db", "plivon-week-2025-W05.db",
                                        "plivon-week-2025-W06.db", "plivon-week-2025-W07.db"}));
    // Retain below the floor keeps the floor; a hand-named file sorts last.
    write_bytes(dir / "plivon-old.db", "x");
    prune_backups(dir.path(), kDailyPrefix, kWeeklyPrefix, -4, 2);
    // The retain value -4 is raised to 2. "plivon-old.db" sorts after the digits and so takes one
    // of the two places; 2025-02-13 gets the other, while 02-11 and 02-12 are removed.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"notes.txt", "plivon-2025-02-09.db.tmp", "plivon-2025-02-13.db",
                                        "plivon-old.db", "plivon-week-2025-W05.db", "plivon-week-2025-W06.db",
                                        "plivon-week-2025-W07.db"}));
    // Retain 0 is raised to the floor of 1, so W07 alone is left of the weekly files. No exclusion
    // is passed, as daily names do not carry the weekly prefix.
    prune_backups(dir.path(), kWeeklyPrefix, std::nullopt, 0, 1);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"notes.txt", "plivon-2025-02-09.db.tmp", "plivon-2025-02-13.db",
                                        "plivon-old.db", "plivon-week-2025-W07.db"}));
    prune_backups(dir.path() / "missing", kDailyPrefix, kWeeklyPrefix, 0, 2);  // never fails
}

TEST(BackupListing, NewestFirstWithSizesAndKinds) {
    test::TempDir dir;
    write_bytes(dir / "plivon-2025-02-13.db", std::string(1023, 'a'));
    write_bytes(dir / "plivon-2025-02-14.db", std::string(5'242'880, 'b'));
    write_bytes(dir / "plivon-week-2025-W07.db", "c");
    // The marked copy is written after the weekly file yet is expected third in the list, so the
    // order must come from the names and not from the files' times.
    write_bytes(dir / "plivon-2025-02-14 (1).db", "d");
    write_bytes(dir / "plivon-2025-02-14.db.tmp", "e");
    write_bytes(dir / "notes.txt", "f");
    const auto entries = list_backup_files(dir.path());
    // Six files were written; the .tmp and .txt ones are not listed. This must be an ASSERT,
    // because the lines below index up to entries[3].
    ASSERT_EQ(entries.size(), 4u);
    // "w" sorts above the digits, so in descending order a weekly file comes before the daily ones
    // whatever its date.
    EXPECT_EQ(entries[0].name, "plivon-week-2025-W07.db");
    EXPECT_EQ(entries[0].kind, "weekly");
    EXPECT_EQ(entries[1].name, "plivon-2025-02-14.db");
    // Sizes are in whole units of 1024 bytes, rounded down: 5,242,880 / 1024 = 5120, and the
    // 1023-byte file below gives 0.
    EXPECT_EQ(entries[1].size_kb, 5120u);
    EXPECT_EQ(entries[1].kind, "daily");
    EXPECT_EQ(entries[1].path, (dir / "plivon-2025-02-14.db").string());
    EXPECT_EQ(entries[2].name, "plivon-2025-02-14 (1).db");
    EXPECT_EQ(entries[3].name, "plivon-2025-02-13.db");
    EXPECT_EQ(entries[3].size_kb, 0u);
    EXPECT_EQ(entries[3].created_at.size(), 16u);  // "YYYY-MM-DD HH:MM"
    EXPECT_EQ(entries[3].source, "internal");
    EXPECT_TRUE(list_backup_files(dir.path() / "missing").empty());
}

TEST(BackupValidation, RefusesWhatIsNotAUsableBackup) {
    test::TempDir dir;
    write_bytes(dir / "short.db", "0123456789");
    // Long enough to pass the size check, so it is the missing SQLite header that gets this file
    // refused.
    write_bytes(dir / "text.db", std::string(4096, 't'));
    make_db(dir / "other.db", "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('a');");
    // This one empty table is enough to be accepted; other.db is a sound database too, but lacks
    // it.
    make_db(dir / "good.db", "CREATE TABLE cloud_sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);");

    // A damaged page: an index whose entries no longer match its table.
    make_db(dir / "damaged.db",
            "PRAGMA page_size = 1024; CREATE TABLE cloud_sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t (x);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
            " INSERT INTO t SELECT printf('row-%05d', i) FROM n;");
    {
        auto conn = db::Connection::open((dir / "damaged.db").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        // The index is now declared descending while its entries remain stored in ascending order,
        // which the integrity check reports. The file still opens and has the cloud_sync_state
        // table, so it gets past the checks that stop the other files.
        ASSERT_TRUE((*conn)
                        ->execute_batch("PRAGMA writable_schema = ON;"
                                        "UPDATE sqlite_master SET sql = 'CREATE INDEX t_x ON t (x DESC)' "
                                        "WHERE name = 't_x';")
                        .has_value());
    }

    struct Case {
        const char* file;
        std::string error;  // empty: accepted; else the expected text's beginning
    };
    const std::vector<Case> cases = {
        {"short.db", "file too small to be a SQLite database"},
        {"text.db", "Selected file is not a SQLite database."},
        {"other.db", "File is a SQLite database but not a Plivon backup."},
        {"damaged.db", "Backup failed integrity check: "},
        {"missing.db", "open backup: "},
        {"good.db", ""},
    };
    for (const auto& c : cases) {
        auto checked = validate_backup_file(dir / c.file);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked.has_value()) << c.file << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.file;
            // Only the beginning is compared, as some messages go on with details after the colon.
            EXPECT_TRUE(checked.error().starts_with(c.error)) << c.file << ": " << checked.error();
        }
    }
}

TEST(RestoreStaging, ClearsAnAbandonedCopyAndOnlyThen) {
    test::TempDir dir;
    write_bytes(dir / "restore-staging.db-wal", "w");
    clear_restore_staging(dir.path());
    EXPECT_TRUE(fs::exists(dir / "restore-staging.db-wal"));  // nothing without the copy itself
    // The -wal file from the step above still lies in the folder, so the next clearing has the
    // copy and all three side files to remove.
    for (const char* n : {"restore-staging.db", "restore-staging.db-journal", "restore-staging.db-shm"}) {
        write_bytes(dir / n, "x");
    }
    // With a journal, a log and a log index all present, the journal is the one reported.
    EXPECT_EQ(find_leftover_side_file(dir / "restore-staging.db"), dir / "restore-staging.db-journal");
    clear_restore_staging(dir.path());
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(find_leftover_side_file(dir / "restore-staging.db"), std::nullopt);
}

TEST(RestoreSwap, ReplacesTheLiveFileAndItsEmptyLog) {
    test::TempDir dir;
    make_db(dir / "live.db", "PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('old');");
    make_db(dir / "copy.db", "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('new');");
    write_bytes(dir / "live.db-shm", "");
    ASSERT_TRUE(replace_database_file(dir / "copy.db", dir / "live.db").has_value());
    // The copy is moved into place, not duplicated, so its old name is gone afterwards.
    EXPECT_FALSE(fs::exists(dir / "copy.db"));
    // SQLite finds a log by the database's file name, so one left by the old database would be
    // taken for the new one's.
    EXPECT_FALSE(fs::exists(dir / "live.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "live.db-shm"));
    auto conn = db::Connection::open((dir / "live.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->query_scalar<std::string>("SELECT x FROM t"), "new");
    // The database replaced is kept for the start that follows.
    {
        auto kept = db::Connection::open((dir / "live.db.before-restore").string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ((*kept)->query_scalar<std::string>("SELECT x FROM t"), "old");
    }

    // A copy that is not there: the live file stays, after five attempts, and
    // nothing is kept to be put back in its place.
    const auto started = std::chrono::steady_clock::now();
    auto failed = replace_database_file(dir / "gone.db", dir / "live.db");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Could not replace the database: ")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(". Nothing was changed.")) << failed.error();
    // The lower bound shows that the attempts are spaced out in time; it also means this test runs
    // for about three seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    EXPECT_EQ((*conn)->query_scalar<std::string>("SELECT x FROM t"), "new");
    // The first swap left a file of this name, so the failed one has to remove it; otherwise a
    // later start could find the "old" database to put back.
    EXPECT_FALSE(fs::exists(dir / "live.db.before-restore"));
}

TEST(RestoreSwap, FoldsALogTheClosedDatabaseStillHolds) {
    test::TempDir dir;
    // A log left with frames (the last connection died before folding it).
    const fs::path saved = dir / "saved";
    fs::create_directories(saved);
    {
        auto conn = db::Connection::open((dir / "live.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn.has_value());
        // Switching off the automatic checkpoint keeps the inserted row in the log instead of
        // letting it be folded into the main file.
        ASSERT_TRUE((*conn)
                        ->execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                        "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('in the log');")
                        .has_value());
        // Both files are copied while the connection is open, because closing the last connection
        // folds the log and deletes it.
        fs::copy_file(dir / "live.db", saved / "live.db");
        fs::copy_file(dir / "live.db-wal", saved / "live.db-wal");
    }
    // Closing left a folded live.db. It is removed first, since copy_file refuses an existing
    // target, and the saved pair then recreates the state of a database whose log was never
    // folded.
    fs::remove(dir / "live.db");
    fs::copy_file(saved / "live.db", dir / "live.db");
    fs::copy_file(saved / "live.db-wal", dir / "live.db-wal");
    // Guards the setup: with an empty log the rest of the test would prove nothing.
    ASSERT_GT(fs::file_size(dir / "live.db-wal"), 0u);
    make_db(dir / "copy.db", "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('new');");
    ASSERT_TRUE(replace_database_file(dir / "copy.db", dir / "live.db").has_value());
    EXPECT_FALSE(fs::exists(dir / "live.db-wal"));
    auto conn = db::Connection::open((dir / "live.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    // group_concat joins all rows, so exactly "new" shows that no row from the old log found its
    // way into the restored database.
    EXPECT_EQ((*conn)->query_scalar<std::string>("SELECT group_concat(x) FROM t"), "new");
    auto check = (*conn)->query_scalar<std::string>("PRAGMA integrity_check");
    EXPECT_EQ(check, "ok");
}

}  // namespace
}  // namespace plivon::backups
