// The backup writer, the due check and the scheduler, and the backup
// screen's settings, on a migrated database without a server.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "areas/backups/backup_fixture.hpp"
#include "areas/backups/files.hpp"
#include "areas/backups/records.hpp"
#include "areas/backups/service.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/tasks.hpp"
#include "support/file_size_limit.hpp"
#include "support/wait.hpp"

namespace plivon::backups {
namespace {

using test_support::BackupFixture;
using test_support::token_of_type;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using BackupWriter = BackupFixture;

TEST_F(BackupWriter, CopyStandsAloneWithoutTheTerminalsSecrets) {
    seed().organization().business({});
    put("device_secret", "dev-secret-value");
    put("pairing_secret", "pairing-secret-value");
    put("switch_drain_token", "drain");
    put("jwt_secret", "signing-secret-signing-secret-0123456789");
    put("device_id", "dev-1");
    put("cloud_auth_token", token_of_type("device"));
    put("last_backup_at", "2025-02-13T08:00:00");

    auto path = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, backups() / "plivon-2025-02-14.db");
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(backups()), 0700u);
    EXPECT_TRUE(validate_backup_file(*path).has_value());
    EXPECT_EQ(file_value(*path, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(file_value(*path, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(fs::exists(path->string() + "-wal"));
    for (const char* key :
         {"device_secret", "pairing_secret", "switch_drain_token", "jwt_secret", "cloud_auth_token"}) {
        EXPECT_EQ(file_state(*path, key), std::nullopt) << key;
    }
    EXPECT_EQ(file_state(*path, "device_id"), "dev-1");
    EXPECT_EQ(file_value(*path, "SELECT name FROM businesses"), "One");
    // The copy has the progress from before; the live database the new one.
    EXPECT_EQ(file_state(*path, "last_backup_at"), "2025-02-13T08:00:00");
    EXPECT_EQ(get("last_backup_at"), "2025-02-14T09:12:00");
    // The secrets' bytes are gone from the file, not only unlinked.
    std::ifstream in(*path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find("dev-secret-value"), std::string::npos);
    EXPECT_EQ(bytes.find("pairing-secret-value"), std::string::npos);
    EXPECT_EQ(bytes.find("signing-secret-signing"), std::string::npos);

    // An owner's sign-in token stays; the weekly write stores the week key.
    put("cloud_auth_token", token_of_type("owner"));
    auto weekly = write_backup(*state_, "plivon-week-2025-W07.db", BackupKind::weekly);
    ASSERT_TRUE(weekly.has_value()) << weekly.error();
    EXPECT_EQ(file_state(*weekly, "cloud_auth_token"), token_of_type("owner"));
    EXPECT_EQ(get("last_weekly_backup_date"), "2025-W07");
}

TEST_F(BackupWriter, SameNameReplacesStaleTemporaryGoesQuotedFolderWorks) {
    const fs::path folder = dir_.path() / "O'Brien's backups";
    put("backup_folder", folder.string());
    fs::create_directories(folder);
    std::ofstream(folder / "plivon-2025-02-14.db.tmp") << "half a copy";
    put("marker", "first");
    ASSERT_TRUE(write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily).has_value());
    put("marker", "second");
    auto second = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"plivon-2025-02-14.db"});
    EXPECT_EQ(file_state(*second, "marker"), "second");
}

TEST_F(BackupWriter, FailedCopyNamesTheStepAndLeavesProgressAlone) {
    std::ofstream(dir_.path() / "not-a-folder") << "x";
    put("backup_folder", (dir_.path() / "not-a-folder" / "inside").string());
    auto written = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("backup folder cannot be written: ")) << written.error();
    EXPECT_EQ(get("last_backup_at"), std::nullopt);
    EXPECT_FALSE(fs::exists(partial_backup_path(dir_.path())));
    // The due check stops at the daily failure: no weekly attempt.
    auto checked = check_backup_due(*state_);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().starts_with("backup folder cannot be written: "));
    EXPECT_EQ(get("last_weekly_backup_date"), std::nullopt);
}

// Some space in use, so that the copy has a size worth measuring.
void fill(BackupFixture& f, db::DbPool& pool, int kilobytes) {
    (void)f;
    auto made = pool.execute_batch("CREATE TABLE IF NOT EXISTS ballast (b BLOB)");
    ASSERT_TRUE(made.has_value());
    for (int i = 0; i < kilobytes / 64; ++i) {
        auto r = pool.execute("INSERT INTO ballast VALUES (randomblob(65536))");
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    (void)pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::optional<std::uint64_t> fifteen_megabytes(const fs::path&) { return 15'000'000; }

struct ProbeScope {
    explicit ProbeScope(FreeSpaceProbe probe) { set_free_space_probe(probe); }
    ~ProbeScope() { set_free_space_probe(nullptr); }
};

// With less free space than the copy and the tills' reserve need, no copy is
// begun: nothing is written anywhere, the progress stays, and the due check
// reports it (the scheduler logs it as a warning) before the weekly write.
TEST_F(BackupWriter, ACopyThatWouldNotFitIsSkippedBeforeAByteIsWritten) {
    fill(*this, pool(), 2048);
    {
        const ProbeScope scope(&fifteen_megabytes);
        auto written = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().starts_with("not enough free space for a backup in ")) << written.error();
        EXPECT_NE(written.error().find("15.0 MB are free"), std::string::npos) << written.error();
        EXPECT_TRUE(names_in(backups()).empty());
        EXPECT_FALSE(fs::exists(partial_backup_path(dir_.path())));
        EXPECT_EQ(get("last_backup_at"), std::nullopt);
        auto checked = check_backup_due(*state_);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(get("last_weekly_backup_date"), std::nullopt);
    }
    // With the file system's own figure it fits.
    ASSERT_TRUE(write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily).has_value());
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{"plivon-2025-02-14.db"});
}

// A copy that fails half way (the file may grow no further, as on a full
// disk) leaves no part of itself behind, in the data folder or the backup
// folder; the next write succeeds.
TEST_F(BackupWriter, ACopyFailingHalfWayLeavesNothingBehind) {
    fill(*this, pool(), 2048);
    std::expected<fs::path, std::string> written;
    {
        test::FileSizeLimit limit(static_cast<rlim_t>(256 * 1024));
        ASSERT_TRUE(limit.set());
        written = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
    }

    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("VACUUM INTO failed: ")) << written.error();
    EXPECT_TRUE(names_in(backups()).empty());
    for (const char* side : {"", "-journal", "-wal"}) {
        EXPECT_FALSE(fs::exists(partial_backup_path(dir_.path()).string() + side)) << side;
    }
    EXPECT_EQ(get("last_backup_at"), std::nullopt);
    ASSERT_TRUE(write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily).has_value());
}

// Whether this process writes a backup copy in `data_dir` at the moment
// (named or unnamed).
bool copy_open_in(const fs::path& data_dir) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || !target.starts_with(data_dir.string() + "/")) continue;
        if (target.ends_with("backup-partial.db") || target.ends_with(" (deleted)")) return true;
    }
    return false;
}

// The program's stop raised while "back up now" copies a large database: the
// copy ends at once and is removed, the week's copy is not begun, the
// progress stays; raised before, nothing is begun. The pooled connection the
// copy ran on goes back as it was: the next backup runs whole.
TEST_F(BackupWriter, AStopCutsTheCopyShortAndBeginsNoOther) {
    fill(*this, pool(), 96 * 1024);
    runtime::StopSource source;
    const runtime::StopSignal signal = source.signal();
    std::thread stopper([&] {
        test::wait_until([&] { return copy_open_in(dir_.path()); }, std::chrono::seconds(60));
        source.request_stop();
    });
    auto cut = run_backup_now(*state_, &signal);
    stopper.join();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(),
              "The backup was cut short because the program is stopping; the backups already written are kept.");
    EXPECT_TRUE(names_in(backups()).empty());
    EXPECT_FALSE(fs::exists(partial_backup_path(dir_.path())));
    EXPECT_FALSE(copy_open_in(dir_.path()));
    EXPECT_EQ(get("last_backup_at"), std::nullopt);
    EXPECT_EQ(get("last_weekly_backup_date"), std::nullopt);
    // Raised already: nothing begun, by the command or the due check.
    auto again = run_backup_now(*state_, &signal);
    ASSERT_FALSE(again.has_value());
    ASSERT_FALSE(check_backup_due(*state_, &signal).has_value());
    EXPECT_TRUE(names_in(backups()).empty());
    for (int i = 0; i < 4; ++i) {
        auto whole = run_backup_now(*state_);
        ASSERT_TRUE(whole.has_value()) << whole.error();
    }
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"plivon-2025-02-14.db", "plivon-week-2025-W07.db"}));
}

TEST_F(BackupWriter, RetainSettingsAndTheirFloors) {
    struct Case {
        const char* daily;
        const char* weekly;
        std::size_t daily_left, weekly_left;
    };
    const std::vector<Case> cases = {
        {"0", "0", 2, 1}, {"1", "0", 2, 1}, {"-4", "1", 2, 1}, {"3", "2", 3, 2}, {"5 ", "x", 3, 2}, {"4", "3", 4, 3},
    };
    for (const auto& c : cases) {
        fs::remove_all(backups());
        fs::create_directories(backups());
        for (int d = 1; d <= 6; ++d) std::ofstream(backups() / ("plivon-2025-02-0" + std::to_string(d) + ".db")) << d;
        for (int w = 1; w <= 4; ++w)
            std::ofstream(backups() / ("plivon-week-2025-W0" + std::to_string(w) + ".db")) << w;
        put("backup_daily_retain", c.daily);
        put("backup_weekly_retain", c.weekly);
        ASSERT_TRUE(write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily).has_value());
        std::size_t daily = 0, weekly = 0;
        for (const auto& n : names_in(backups())) (n.starts_with("plivon-week-") ? weekly : daily)++;
        EXPECT_EQ(daily, c.daily_left) << c.daily;
        EXPECT_EQ(weekly, c.weekly_left) << c.weekly;
        EXPECT_TRUE(fs::exists(backups() / "plivon-2025-02-14.db"));  // the newest is kept
    }
}

TEST_F(BackupWriter, DueCheckFollowsTheDayThePreferredTimeAndTheWeek) {
    // First check of a new installation: the day's file, then the week's.
    ASSERT_TRUE(check_backup_due(*state_).has_value());
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"plivon-2025-02-14.db", "plivon-week-2025-W07.db"}));
    EXPECT_EQ(get("last_backup_at"), "2025-02-14T09:12:00");

    struct Step {
        const char* at;
        const char* preferred;  // stored as is; "" clears
        std::optional<std::string> last_after;  // last_backup_at after the check
    };
    const std::vector<Step> steps = {
        {"2025-02-14T10:12:00Z", "21:00", "2025-02-14T09:12:00"},  // before the preferred time: nothing
        {"2025-02-14T20:12:00Z", "21:00", "2025-02-14T09:12:00"},
        {"2025-02-14T21:12:00Z", "21:00", "2025-02-14T21:12:00"},  // reached: once more
        {"2025-02-14T22:12:00Z", "21:00", "2025-02-14T21:12:00"},  // and no third
        {"2025-02-14T23:59:00Z", "9:00", "2025-02-14T21:12:00"},   // "9:00" is never reached as text
        {"2025-02-15T00:05:00Z", "", "2025-02-15T00:05:00"},       // a new date
    };
    for (const auto& s : steps) {
        pin(s.at);
        put("backup_preferred_time", s.preferred);
        ASSERT_TRUE(check_backup_due(*state_).has_value()) << s.at;
        EXPECT_EQ(get("last_backup_at"), s.last_after) << s.at;
    }
    EXPECT_EQ(get("last_weekly_backup_date"), "2025-W07");
    pin("2025-02-17T00:30:00Z");  // Monday: a new week
    ASSERT_TRUE(check_backup_due(*state_).has_value());
    EXPECT_EQ(get("last_weekly_backup_date"), "2025-W08");
    EXPECT_TRUE(fs::exists(backups() / "plivon-week-2025-W08.db"));

    // Off: nothing, whatever is due.
    put("backup_enabled", "false");
    pin("2025-02-18T10:00:00Z");
    ASSERT_TRUE(check_backup_due(*state_).has_value());
    EXPECT_FALSE(fs::exists(backups() / "plivon-2025-02-18.db"));
    // Only exactly "false" is off.
    for (const char* on : {"False", " false"}) {
        put("backup_enabled", on);
        EXPECT_TRUE(read_backup_enabled(pool())) << on;
    }
}

TEST_F(BackupWriter, SchedulerClearsAbandonedStagingChecksAtOnceAndStops) {
    std::ofstream(dir_.path() / "restore-staging.db") << "left by a restore";
    std::ofstream(dir_.path() / "restore-staging.db-journal") << "x";
    // Copies a killed backup left, beside the database and in the folder; a
    // file of the owner's in the folder stays.
    fs::create_directories(backups());
    const std::vector<fs::path> unfinished = {partial_backup_path(dir_.path()),
                                              partial_backup_path(dir_.path()).string() + "-journal",
                                              backups() / "plivon-2025-02-13.db.tmp",
                                              backups() / "plivon-week-2025-W07.db.tmp-journal"};
    for (const auto& p : unfinished) std::ofstream(p) << "jwt_secret of a killed copy";
    std::ofstream(backups() / "holiday.tmp") << "the owner's";
    put("backup_enabled", "false");
    runtime::StopSource source;
    std::atomic<bool> ended{false};
    std::thread task([&] {
        run_backup_scheduler(*state_, source.signal(), std::chrono::milliseconds(200));
        ended = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The scheduler clears them one after another: wait for the last of them.
    const auto any_left = [&] {
        if (fs::exists(dir_.path() / "restore-staging.db") || fs::exists(dir_.path() / "restore-staging.db-journal"))
            return true;
        for (const auto& p : unfinished)
            if (fs::exists(p)) return true;
        return false;
    };
    while (any_left() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "restore-staging.db"));
    EXPECT_FALSE(fs::exists(dir_.path() / "restore-staging.db-journal"));
    for (const auto& p : unfinished) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(backups() / "holiday.tmp"));
    EXPECT_FALSE(fs::exists(backups() / "plivon-2025-02-14.db"));  // off: nothing at start
    // Switched on, the next tick of the grid writes.
    put("backup_enabled", "true");
    while (!fs::exists(backups() / "plivon-week-2025-W07.db") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(backups() / "plivon-2025-02-14.db"));
    EXPECT_TRUE(fs::exists(backups() / "plivon-week-2025-W07.db"));
    source.request_stop();
    task.join();
    EXPECT_TRUE(ended);
}

TEST_F(BackupWriter, ConfigCommandsAndBackupNow) {
    BackupSettings fresh = get_backup_config(*state_);
    EXPECT_TRUE(fresh.enabled);
    EXPECT_EQ(fresh.folder, backups().string());
    EXPECT_TRUE(fs::is_directory(backups()));
    EXPECT_EQ(fresh.daily_retain, 3);
    EXPECT_EQ(fresh.weekly_retain, 2);
    EXPECT_EQ(fresh.preferred_time, std::nullopt);
    EXPECT_EQ(fresh.last_backup_at, std::nullopt);

    // Off: stored, no backup started; the floors applied.
    ASSERT_TRUE(set_backup_config(*state_, {false, "   ", 1, 0, " 21:00 "}).has_value());
    BackupSettings off = get_backup_config(*state_);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.folder, backups().string());  // a blank folder keeps the stored one
    EXPECT_EQ(off.daily_retain, 2);
    EXPECT_EQ(off.weekly_retain, 1);
    EXPECT_EQ(off.preferred_time, "21:00");
    EXPECT_TRUE(names_in(backups()).empty());

    // On, with a new folder (spaces inside kept) and no preferred time: the
    // day's and week's backups are written before the answer.
    const std::string folder = (dir_.path() / "my backups ").string();
    ASSERT_TRUE(set_backup_config(*state_, {true, folder, 7, 4, std::nullopt}).has_value());
    BackupSettings on = get_backup_config(*state_);
    EXPECT_EQ(on.folder, folder);
    EXPECT_EQ(on.preferred_time, std::nullopt);
    EXPECT_EQ(on.last_backup_at, "2025-02-14T09:12:00");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"plivon-2025-02-14.db", "plivon-week-2025-W07.db"}));

    // Twice on one day: the same two paths, one file each.
    auto first = run_backup_now(*state_);
    ASSERT_TRUE(first.has_value()) << first.error();
    put("marker", "later");
    auto second = run_backup_now(*state_);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ((*first)[0], (fs::path(folder) / "plivon-2025-02-14.db").string());
    EXPECT_EQ((*first)[1], (fs::path(folder) / "plivon-week-2025-W07.db").string());
    EXPECT_EQ(file_state((*second)[0], "marker"), "later");
    EXPECT_EQ(list_backups(*state_).entries.size(), 2u);
}

// A copy taken while 16 writers commit bills with their payments holds every
// bill together with its payments: one snapshot, never half a transaction.
TEST_F(BackupWriter, CopyDuringSixteenWritersIsOneSnapshot) {
    seed().organization().business({}).outlet({});
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::vector<std::thread> writers;
    writers.reserve(16);
    for (int w = 0; w < 16; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                const std::string bill = "b-" + std::to_string(w) + "-" + std::to_string(i);
                auto tx = db::begin_immediate(pool());
                if (!tx) continue;
                auto& c = tx->conn();
                bool ok = c.execute(
                               "INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, "
                               "paid_amount, status, business_date) VALUES (?, 'biz-1', 'out-1', ?, 100, 100, "
                               "'paid', '2025-02-14')",
                               bill, "INV-" + bill)
                              .has_value();
                for (int p = 0; ok && p < 2; ++p) {
                    ok = c.execute(
                              "INSERT INTO bill_payments (id, business_id, bill_id, payment_method, amount, "
                              "business_date) VALUES (?, 'biz-1', ?, 'cash', 50, '2025-02-14')",
                              bill + "-p" + std::to_string(p), bill)
                             .has_value();
                }
                if (ok && tx->commit()) ++committed;
            }
        });
    }
    while (committed < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto path = write_backup(*state_, "plivon-2025-02-14.db", BackupKind::daily);
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(path.has_value()) << path.error();
    const auto bills = file_value(*path, "SELECT COUNT(*) || '' FROM bills");
    ASSERT_TRUE(bills.has_value());
    EXPECT_GT(std::stoi(*bills), 0);
    EXPECT_EQ(file_value(*path,
                         "SELECT COUNT(*) || '' FROM bills b WHERE (SELECT COALESCE(SUM(amount), 0) FROM "
                         "bill_payments p WHERE p.bill_id = b.id) <> b.paid_amount"),
              "0");
    EXPECT_EQ(file_value(*path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace plivon::backups
