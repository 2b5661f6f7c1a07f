// The restore of a backup on a migrated database without a server: the
// checks in their order, the identity carried into the copy, the swap, and
// the database the next start opens.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/backups/backup_fixture.hpp"
#include "areas/backups/records.hpp"
#include "areas/backups/service.hpp"
#include "areas/backups/source.hpp"
#include "db/connection.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"
#include "support/wait.hpp"

namespace plivon::backups {
namespace {

using test_support::BackupFixture;
using test_support::token_of_type;
namespace fs = std::filesystem;

class Restore : public BackupFixture {
protected:
    void SetUp() override {
        BackupFixture::SetUp();
        seed().organization().business({}).outlets({{.id = "out-1"}, {.id = "out-2", .name = "Second"}});
    }

    void bill(const std::string& outlet, const std::string& number) {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES (?, 'biz-1', ?, ?, "
            "'2025-02-14')",
            "bill-" + outlet + "-" + number, outlet, number);
    }

    // Today's backup of the live database, as a file of its own.
    fs::path take_backup() {
        auto path = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
        EXPECT_TRUE(path.has_value()) << (path ? "" : path.error());
        const fs::path kept = dir_.path() / "chosen.db";
        fs::copy_file(*path, kept, fs::copy_options::overwrite_existing);
        return kept;
    }

    static void edit(const fs::path& file, const std::string& script) {
        auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        auto done = (*conn)->execute_batch(script);
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    std::expected<void, RestoreError> restore(const fs::path& file, std::optional<std::string> source = std::nullopt,
                                              bool confirm = false) {
        return restore_backup(*state_, RestoreRequest{file.string(), std::move(source), confirm});
    }

    // The database the next start opens, through the start-up's own open.
    runtime::AppStatePtr reopen() {
        state_.reset();
        return open_state(dir_.path());
    }

    fs::path staging() const { return dir_.path() / "restore-staging.db"; }
};

TEST(BillNumbers, OrderAndSeries) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    for (const Case& c : std::vector<Case>{{"INV-100", "INV-99", 1},
                                           {"INV-99", "INV-98", 1},
                                           {"A-1", "A-1", 0},
                                           {"A-9", "A-10", -1},
                                           {"B-1", "A-2", 1}}) {
        EXPECT_EQ(compare_bill_numbers(c.a, c.b), c.order) << c.a << " " << c.b;
    }
    EXPECT_EQ(bill_series_prefix("INV-0042"), "INV-");
    EXPECT_EQ(bill_series_prefix("CASH"), "CASH");
    EXPECT_EQ(bill_series_prefix("12345"), "");
    EXPECT_EQ(bill_series_prefix("A\u0661"), "A\u0661");  // only ASCII digits end a series
}

TEST_F(Restore, RefusesCopiesOfAnotherSchemaHistory) {
    const fs::path chosen = take_backup();
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"DROP TABLE applied_migrations",
         "This file has no migration history, so there is no way to tell which version of Plivon wrote it. "
         "Restoring it would leave the app unable to open its own database."},
        {"INSERT INTO applied_migrations (version, description, success, checksum, execution_time) VALUES "
         "(9080, 'later', 1, x'00', 1), (9077, 'later', 0, x'00', 1)",
         "This backup was written by a newer version of Plivon (it carries database change 9077, which this version "
         "does not have). Restoring it would leave the app unable to open the database, and it would start again "
         "with an empty one. Update Plivon on this terminal first, then restore."},
        // Histories the next start would refuse (and begin with an empty
        // database), or run a change again on a schema that holds it.
        {"UPDATE applied_migrations SET checksum = zeroblob(48) WHERE version = 1",
         "This backup's record of database changes is not one this version of Plivon keeps (database change 1 "
         "(initial) is recorded with another checksum than this version's). Restoring it would leave the app unable "
         "to open the database, and it would start again with an empty one. It was changed outside Plivon, so it was "
         "not restored. Nothing was changed."},
        {"UPDATE applied_migrations SET checksum = zeroblob(48)",
         "This backup's record of database changes is not one this version of Plivon keeps (database changes 1 "
         "(initial), 2 (cgst sgst), 3 (outlet printers sync), 4 (outlet regional settings), 5 (item outlets sync "
         "state) and 89 more are recorded with another checksum than this version's). Restoring it would leave the "
         "app unable to open the database, and it would start again with an empty one. It was changed outside "
         "Plivon, so it was not restored. Nothing was changed."},
        // A version that is no whole number names no change this version has.
        {"UPDATE applied_migrations SET version = 3.5 WHERE version = 3",
         "This backup's record of database changes is not one this version of Plivon keeps (a database change is "
         "recorded under the version 3.5, which is not a whole number; database change 3 (outlet printers sync) is "
         "missing from its history, though later ones are there). Restoring it would leave the app unable to open "
         "the database, and it would start again with an empty one. It was changed outside Plivon, so it was not "
         "restored. Nothing was changed."},
        {"UPDATE applied_migrations SET version = NULL WHERE version = 3",
         "This backup's record of database changes is not one this version of Plivon keeps (a database change is "
         "recorded without a version; database change 3 (outlet printers sync) is missing from its history, though "
         "later ones are there). Restoring it would leave the app unable to open the database, and it would start "
         "again with an empty one. It was changed outside Plivon, so it was not restored. Nothing was changed."},
        {"DELETE FROM applied_migrations WHERE version = 50",
         "This backup's record of database changes is not one this version of Plivon keeps (database change 50 "
         "(shift unpaid index) is missing from its history, though later ones are there). Restoring it would leave "
         "the app unable to open the database, and it would start again with an empty one. It was changed outside "
         "Plivon, so it was not restored. Nothing was changed."},
        {"UPDATE applied_migrations SET success = 0 WHERE version = 7; "
         "UPDATE applied_migrations SET checksum = x'00' WHERE version = 9; "
         "DELETE FROM applied_migrations WHERE version IN (12, 13)",
         "This backup's record of database changes is not one this version of Plivon keeps (database change 7 "
         "(cancel kot sent) is recorded as not applied in full; database change 9 (app settings) is recorded with "
         "another checksum than this version's; database changes 12 (cashier tables manage backfill), 13 (pending "
         "sync last error) are missing from its history, though later ones are there). Restoring it would leave the "
         "app unable to open the database, and it would start again with an empty one. It was changed outside "
         "Plivon, so it was not restored. Nothing was changed."},
    };
    for (const auto& c : cases) {
        const fs::path copy = dir_.path() / "case.db";
        fs::copy_file(chosen, copy, fs::copy_options::overwrite_existing);
        edit(copy, c.script);
        auto r = restore(copy);
        ASSERT_FALSE(r.has_value()) << c.script;
        EXPECT_EQ(r.error().code, "schema_from_the_future") << c.script;
        EXPECT_EQ(r.error().message, c.message) << c.script;
        EXPECT_TRUE(r.error().staged);
        EXPECT_TRUE(fs::exists(staging()));  // kept for a retry
    }
    // Nothing of the live database changed, and it is still open.
    EXPECT_FALSE(pool().is_closed());
    // A file that is no backup at all: the validation's text, not staged.
    std::ofstream(dir_.path() / "notes.db") << std::string(64, 'n');
    auto r = restore(dir_.path() / "notes.db");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "restore_failed");
    EXPECT_EQ(r.error().message, "Selected file is not a SQLite database.");
}

// A copy whose structure its own history does not explain: a table of that
// history missing, a trigger or view the migrations do not make (a view
// added, a trigger added, or one of the migrations' triggers rewritten), a
// table of another shape, a table or an index too many or too few.
TEST_F(Restore, RefusesCopiesWhoseTablesTriggersOrViewsAreNotTheirHistorys) {
    const fs::path chosen = take_backup();
    struct Case {
        std::string script;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"DROP TABLE suppliers", "lacks tables that its own version of the database has (suppliers)"},
        {"CREATE TRIGGER reprice AFTER INSERT ON order_items BEGIN "
         "UPDATE order_items SET unit_price = 0 WHERE id = NEW.id; END",
         "(trigger reprice)"},
        {"CREATE VIEW everything AS SELECT * FROM cloud_sync_state", "(view everything)"},
        {"DROP TRIGGER update_pending_stats_after_insert; "
         "CREATE TRIGGER update_pending_stats_after_insert AFTER INSERT ON pending_sync BEGIN "
         "DELETE FROM bills; END",
         "(trigger update_pending_stats_after_insert)"},
        // Tables of another shape, an extra table, a unique index dropped or
        // made plain: each named.
        {"ALTER TABLE orders DROP COLUMN notes", "(table orders: column notes is missing)"},
        {"DROP TABLE venue_tables; CREATE TABLE venue_tables (id TEXT PRIMARY KEY)",
         "(table venue_tables: column active is missing, column business_id is missing, "},
        {"ALTER TABLE orders ADD COLUMN tip REAL", "(table orders: column tip is extra)"},
        {"CREATE TABLE notes_of_the_owner (t TEXT)", "(table notes_of_the_owner is extra)"},
        {"DROP INDEX idx_staff_code_per_business", "(index idx_staff_code_per_business is missing)"},
        {"DROP INDEX idx_staff_code_per_business; CREATE INDEX idx_staff_code_per_business ON staff_members "
         "(business_id, staff_code)",
         "(index idx_staff_code_per_business differs)"},
        {"CREATE INDEX idx_orders_by_hand ON orders (notes)", "(index idx_orders_by_hand is extra)"},
    };
    for (const auto& c : cases) {
        const fs::path copy = dir_.path() / "case.db";
        fs::copy_file(chosen, copy, fs::copy_options::overwrite_existing);
        edit(copy, c.script);
        auto r = restore(copy, std::nullopt, true);
        ASSERT_FALSE(r.has_value()) << c.script;
        EXPECT_EQ(r.error().code, "restore_failed") << c.script;
        EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
        EXPECT_TRUE(r.error().staged);
        // The prepared copy kept for a retry is the owner's only.
        struct stat st{};
        ASSERT_EQ(::stat(staging().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(pool().is_closed());
    // The same copy untouched (SQLite's own statistics tables aside) restores.
    const fs::path copy = dir_.path() / "case.db";
    fs::copy_file(chosen, copy, fs::copy_options::overwrite_existing);
    edit(copy, "ANALYZE");
    auto r = restore(copy, std::nullopt, true);
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

// A chosen file in write-ahead-log mode whose last commits are only in its
// log (its connection still open, so nothing was folded in): the restored
// database holds them.
TEST_F(Restore, TheCopyKeepsWhatTheChosenFilesLogHolds) {
    bill("out-1", "A-1");
    const fs::path chosen = take_backup();
    auto writer = db::Connection::open(chosen.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0").has_value());
    for (int i = 2; i <= 6; ++i) {
        ASSERT_TRUE((*writer)
                        ->execute("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
                                  "VALUES (?, 'biz-1', 'out-1', ?, '2025-02-14')",
                                  "late-" + std::to_string(i), "A-" + std::to_string(i))
                        .has_value());
    }
    ASSERT_GT(fs::file_size(chosen.string() + "-wal"), 0u);

    auto r = restore(chosen);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    writer->reset();
    auto next = reopen();
    auto count = next->pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM bills");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 6);
    EXPECT_EQ(next->pool->query_scalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
    next->pool->close();
}

// The program's stop raised while the restore copies or checks a large
// file: the restore ends at once, refused, with the live database as it was
// and still open.
TEST_F(Restore, AStopCutsItShortWithNothingChanged) {
    put("marker", "live");
    const fs::path chosen = take_backup();
    edit(chosen,
         "UPDATE cloud_sync_state SET value = 'restored' WHERE key = 'marker'; "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
         "INSERT INTO cloud_sync_state (key, value) SELECT 'ballast-' || i, randomblob(65536) FROM n");
    runtime::StopSource source;
    const runtime::StopSignal signal = source.signal();
    std::thread stopper([&] {
        test::wait_until([&] { return fs::exists(staging()); });
        source.request_stop();
    });
    RestoreRequest request{chosen.string(), std::nullopt, true};
    request.stop = &signal;
    const auto started = std::chrono::steady_clock::now();
    auto r = restore_backup(*state_, request);
    stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "The restore was cut short because the program is stopping. Nothing was changed.");
    EXPECT_FALSE(pool().is_closed());
    EXPECT_EQ(get("marker"), "live");
    std::cout
        << "ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms after it began\n";
}

// A source that stops answering (a network drive gone quiet): the probe holds
// every source step of a restore of that one file until it is let go.
std::atomic<bool> g_source_hangs{false};
std::atomic<int> g_source_waits{0};
fs::path& hanging_path() {
    static fs::path path;
    return path;
}
void hanging_source(const fs::path& chosen) {
    if (chosen != hanging_path()) return;
    ++g_source_waits;
    while (g_source_hangs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --g_source_waits;
}
struct HangingSource {
    HangingSource(const fs::path& path, std::chrono::milliseconds stall) {
        hanging_path() = path;
        g_source_hangs = true;
        set_source_probe(&hanging_source);
        set_source_stall_limit(stall);
    }
    void release() { g_source_hangs = false; }
    ~HangingSource() {
        release();
        test::wait_until([] { return g_source_waits.load() == 0; });
        set_source_probe(nullptr);
        set_source_stall_limit(std::chrono::seconds(30));
    }
    HangingSource(const HangingSource&) = delete;
    HangingSource& operator=(const HangingSource&) = delete;
};

bool source_copies_left(const fs::path& data_dir) {
    for (const auto& entry : fs::directory_iterator(data_dir)) {
        if (entry.path().filename().string().starts_with("restore-source-")) return true;
    }
    return false;
}

// A source that stops answering is given up on once it has been quiet for the
// stall limit, and a stop ends the restore at once, however long the source
// would keep it: refused, the live database as it was and open, the tills
// let through again. A step given up on holds nothing: the next restore
// begins at once, and what the step would still copy once its source answers
// never becomes the prepared copy (a retry on the prepared copy finds none);
// its thread is joined.
TEST_F(Restore, ASourceThatStopsAnsweringHoldsNeitherTheRestoreNorTheStop) {
    put("marker", "live");
    const fs::path chosen = take_backup();
    edit(chosen, "UPDATE cloud_sync_state SET value = 'restored' WHERE key = 'marker'");
    const fs::path notes = dir_.path() / "notes.db";
    std::ofstream(notes) << std::string(4096, 'n');
    {
        HangingSource hang(chosen, std::chrono::milliseconds(1500));
        const auto started = std::chrono::steady_clock::now();
        auto r = restore(chosen, std::nullopt, true);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "restore_failed");
        EXPECT_TRUE(r.error().message.starts_with("The backup file stopped answering (nothing came from it for 1 s)"))
            << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with("Nothing was changed.")) << r.error().message;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(pool().is_closed());
        EXPECT_EQ(get("marker"), "live");

        // The step still waits on its source, and the next restore runs.
        auto next = restore(notes, std::nullopt, true);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message, "Selected file is not a SQLite database.");
        EXPECT_GT(g_source_waits.load(), 0);

        hang.release();
        std::expected<void, RestoreError> staged;
        EXPECT_TRUE(test::wait_until([&] {
            staged = restore("/nowhere/at/all.db", "staged", true);
            return staged.has_value() || staged.error().message != "Another restore is running; wait for it to finish.";
        }));
        ASSERT_FALSE(staged.has_value()) << "what a source step given up on copied was restored";
        EXPECT_EQ(staged.error().code, "backup_missing");
        EXPECT_EQ(end_restore_steps(std::chrono::seconds(20)), 0u);
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_FALSE(source_copies_left(dir_.path()));
        EXPECT_EQ(get("marker"), "live");
    }
    {
        const HangingSource hang(chosen, std::chrono::minutes(10));
        runtime::StopSource source;
        const runtime::StopSignal signal = source.signal();
        std::thread stopper([&] {
            test::wait_until([] { return g_source_waits.load() > 0; });
            source.request_stop();
        });
        RestoreRequest request{chosen.string(), std::nullopt, true};
        request.stop = &signal;
        const auto started = std::chrono::steady_clock::now();
        auto r = restore_backup(*state_, request);
        const auto took = std::chrono::steady_clock::now() - started;
        stopper.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "The restore was cut short because the program is stopping. Nothing was changed.");
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_FALSE(pool().is_closed());
        EXPECT_EQ(get("marker"), "live");
    }
    EXPECT_EQ(end_restore_steps(std::chrono::seconds(20)), 0u);
    // Once the source answers again it restores.
    ASSERT_TRUE(restore(chosen, std::nullopt, true).has_value());
    auto next = reopen();
    EXPECT_EQ(
        next->pool->query_scalar<std::string>("SELECT value FROM cloud_sync_state WHERE key = 'marker'").value_or(""),
        "restored");
    next->pool->close();
}

// Makes a folder that cannot be written, as read-only media is: immutable
// for root (whom modes do not stop), mode 0555 for anyone else. Undone when
// it goes.
class WriteProtected {
public:
    explicit WriteProtected(fs::path folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(folder_.c_str(), 0555) == 0;
            return;
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~WriteProtected() {
        if (::geteuid() != 0) {
            ::chmod(folder_.c_str(), 0700);
            return;
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    WriteProtected(const WriteProtected&) = delete;
    WriteProtected& operator=(const WriteProtected&) = delete;
    bool ok() const { return ok_ && ::access(folder_.c_str(), W_OK) != 0; }

private:
    fs::path folder_;
    bool ok_ = false;
};

std::optional<std::uint64_t> forty_megabytes(const fs::path&) { return 40'000'000; }

struct ProbeScope {
    explicit ProbeScope(FreeSpaceProbe probe) { set_free_space_probe(probe); }
    ~ProbeScope() { set_free_space_probe(nullptr); }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};

// A write-ahead-log backup on write-protected media, without its index and
// with its last change only in its log, is read as it stands: its files are
// copied into the restore's own folder, where the log is taken in, and
// nothing is written beside it. A copy that would not fit beside the live
// database is refused before a byte of it is written.
TEST_F(Restore, WriteProtectedMediaAndAFullDisk) {
    put("marker", "live");
    const fs::path chosen = take_backup();
    edit(chosen, "UPDATE cloud_sync_state SET value = 'restored' WHERE key = 'marker'; PRAGMA journal_mode = WAL");
    const fs::path media = dir_.path() / "media";
    fs::create_directories(media);
    {
        // Its last change only in its log, copied with it but without -shm.
        auto writer = db::Connection::open(chosen.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE((*writer)
                        ->execute_batch("PRAGMA wal_autocheckpoint = 0; UPDATE cloud_sync_state SET value = "
                                        "'later' WHERE key = 'marker'")
                        .has_value());
        fs::copy_file(chosen, media / "logged.db");
        fs::copy_file(chosen.string() + "-wal", media / "logged.db-wal");
    }
    ASSERT_FALSE(fs::exists(media / "logged.db-shm"));
    {
        const WriteProtected protect(media);
        if (!protect.ok()) GTEST_SKIP() << "this file system cannot make a folder write-protected";
        {
            const ProbeScope small(&forty_megabytes);
            const auto started = std::chrono::steady_clock::now();
            auto full = restore(media / "logged.db", std::nullopt, true);
            ASSERT_FALSE(full.has_value());
            EXPECT_TRUE(full.error().message.starts_with("There is not enough free space in " + dir_.path().string() +
                                                         " for the restore's copy of the backup: it needs about "))
                << full.error().message;
            EXPECT_NE(full.error().message.find("40.0 MB are free and 67.1 MB stay free for the tills"),
                      std::string::npos)
                << full.error().message;
            EXPECT_FALSE(fs::exists(staging()));
            EXPECT_FALSE(source_copies_left(dir_.path()));
            std::cout << "refused after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               started)
                             .count()
                      << " ms\n";
        }
        auto r = restore(media / "logged.db", std::nullopt, true);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    EXPECT_FALSE(fs::exists(media / "logged.db-shm"));
    EXPECT_FALSE(source_copies_left(dir_.path()));
    auto next = reopen();
    EXPECT_EQ(
        next->pool->query_scalar<std::string>("SELECT value FROM cloud_sync_state WHERE key = 'marker'").value_or(""),
        "later");
    next->pool->close();
}

TEST_F(Restore, BillNumberRegressionNamesEachSeriesThenConfirmRestores) {
    for (int i = 1; i <= 9; ++i) bill("out-1", "A-" + std::to_string(i));
    bill("out-1", "B-7");
    const fs::path chosen = take_backup();
    for (int i = 10; i <= 12; ++i) bill("out-1", "A-" + std::to_string(i));
    bill("out-1", "CASH");
    bill("out-2", "A-3");
    bill("out-2", "123");

    auto refused = restore(chosen);
    ASSERT_FALSE(refused.has_value());
    const RestoreError& e = refused.error();
    EXPECT_EQ(e.code, "bill_number_regression");
    EXPECT_TRUE(e.staged);
    EXPECT_EQ(e.message,
              "This backup would move bill numbering backwards (A- is at A-12, the backup stops at A-9; CASH is at "
              "CASH, and the backup holds none of that series;  is at 123, and the backup holds none of that "
              "series; A- is at A-3, and the backup holds none of that series). Restoring it would reissue invoice "
              "numbers that are already on record, which GST does not allow. Choose \"Restore anyway\" only if you "
              "are certain those bills should be discarded.");
    const auto json = nlohmann::ordered_json::parse(restore_error_json(e));
    EXPECT_EQ(json.dump(),
              nlohmann::ordered_json::parse(
                  R"({"code":"bill_number_regression","message":)" + nlohmann::json(e.message).dump() +
                  R"(,"conflicts":[)"
                  R"({"outlet_id":"out-1","namespace":"A-","live_last":"A-12","snapshot_last":"A-9"},)"
                  R"({"outlet_id":"out-1","namespace":"CASH","live_last":"CASH","snapshot_last":null},)"
                  R"({"outlet_id":"out-2","namespace":"","live_last":"123","snapshot_last":null},)"
                  R"({"outlet_id":"out-2","namespace":"A-","live_last":"A-3","snapshot_last":null}],"staged":true})")
                  .dump());
    EXPECT_FALSE(pool().is_closed());

    // The retry on the prepared copy, with the numbering confirmed: the path
    // is only named, never read.
    auto restored = restore("/nowhere/at/all.db", "staged", true);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    EXPECT_TRUE(pool().is_closed());
    EXPECT_FALSE(fs::exists(staging()));
    auto next = reopen();
    EXPECT_EQ(next->pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM bills"), 10);
    EXPECT_EQ(next->pool->query_scalar<std::string>("PRAGMA integrity_check"), "ok");
    next->pool->close();
}

TEST_F(Restore, CarriesThisTerminalsIdentityIntoTheCopy) {
    const std::string signing = std::string(40, 's');
    put("jwt_secret", signing);
    put("device_install_id", "install-1");
    put("device_id", "dev-1");
    put("device_secret", "secret-1");
    put("selected_outlet_id", "out-1");
    put("cloud_auth_token", token_of_type("device"));
    put("marker", "at the backup");
    const fs::path chosen = take_backup();
    put("marker", "after the backup");
    run("INSERT INTO app_settings (key, value) VALUES ('local_counter_id', 'c-1')");

    // The same terminal's backup: nothing of the identity is dropped; the
    // stripped secrets and the device token come back from the live database.
    const fs::path same = dir_.path() / "same.db";
    fs::copy_file(chosen, same);
    edit(same, "INSERT INTO app_settings (key, value) VALUES ('local_counter_id', 'c-1')");
    put("app_mode", "local");
    state_->set_app_mode("local");
    auto restored = restore(same);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    auto next = reopen();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"jwt_secret", signing},
                                                          {"device_install_id", "install-1"},
                                                          {"device_id", "dev-1"},
                                                          {"device_secret", "secret-1"},
                                                          {"selected_outlet_id", "out-1"},
                                                          {"cloud_auth_token", token_of_type("device")},
                                                          {"app_mode", "local"},
                                                          {"marker", "at the backup"}}) {
        EXPECT_EQ(next->pool->query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key).value(),
                  value)
            << key;
    }
    next->pool->close();
}

TEST_F(Restore, DropsWhatBelongsToAnotherTerminal) {
    const std::string signing = std::string(40, 's');
    put("jwt_secret", signing);
    put("device_id", "dev-1");
    put("selected_outlet_id", "out-1");
    put("cloud_auth_token", token_of_type("device"));
    const fs::path chosen = take_backup();
    // The copy as another terminal (or an older build) left it.
    edit(chosen,
         "UPDATE cloud_sync_state SET value = 'out-9' WHERE key = 'selected_outlet_id';"
         "UPDATE cloud_sync_state SET value = 'dev-9' WHERE key = 'device_id';"
         "INSERT INTO cloud_sync_state (key, value) VALUES ('jwt_secret', 'another-terminals-signing-secret-xx');"
         "INSERT INTO cloud_sync_state (key, value) VALUES ('app_mode', 'cloud');"
         "INSERT INTO app_settings (key, value) VALUES ('local_counter_prefix', 'X');");

    const fs::path staged = staging();
    fs::copy_file(chosen, staged);
    auto dropped = restore_from_backup(*state_, staged, false);
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
    EXPECT_EQ(*dropped, (std::vector<std::string>{"cloud_sync_state.selected_outlet_id", "cloud_sync_state.jwt_secret",
                                                  "app_settings.local_counter_prefix", "cloud_sync_state.device_id"}));
    auto next = reopen();
    auto value = [&](const char* sql) { return next->pool->query_one<std::string>(sql).value(); };
    EXPECT_EQ(value("SELECT value FROM cloud_sync_state WHERE key = 'jwt_secret'"), signing);  // the running one
    EXPECT_EQ(value("SELECT value FROM cloud_sync_state WHERE key = 'device_id'"), "dev-1");
    EXPECT_EQ(value("SELECT value FROM cloud_sync_state WHERE key = 'selected_outlet_id'"), std::nullopt);
    EXPECT_EQ(value("SELECT value FROM cloud_sync_state WHERE key = 'app_mode'"), std::nullopt);
    EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'local_counter_prefix'"), std::nullopt);
    // A key was dropped, so the device token set aside is not written.
    EXPECT_EQ(value("SELECT value FROM cloud_sync_state WHERE key = 'cloud_auth_token'"), std::nullopt);
    next->pool->close();
}

TEST_F(Restore, CommandRefusalsComeBeforeAnyFileWork) {
    const fs::path chosen = take_backup();
    std::ofstream(staging()) << "an earlier prepared copy";

    state_->set_app_mode("cloud");
    auto cloud = restore(chosen);
    ASSERT_FALSE(cloud.has_value());
    EXPECT_EQ(restore_error_json(cloud.error()),
              "{\"code\":\"cloud_mode\",\"message\":\"Restore is disabled in cloud mode \u2014 cloud data is restored "
              "from the cloud.\",\"conflicts\":[],\"staged\":false}");
    EXPECT_TRUE(fs::exists(staging()));
    state_->set_app_mode(std::nullopt);

    struct Case {
        std::string path;
        std::optional<std::string> source;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {chosen.string(), "public", "public_unsupported", "Public backup copies exist on Android only."},
        {chosen.string(), "staged", "backup_missing", "Backup file not found."},  // the public request removed it
        {(dir_.path() / "missing.db").string(), std::nullopt, "backup_missing", "Backup file not found."},
    };
    for (const auto& c : cases) {
        auto r = restore(c.path, c.source);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().staged);
        EXPECT_TRUE(r.error().conflicts.empty());
        EXPECT_FALSE(fs::exists(staging()));
    }
    EXPECT_FALSE(pool().is_closed());
}

}  // namespace
}  // namespace plivon::backups
