// The backup commands through `plivon-server call` against the program, the
// restore that restarts it on the restored database, and that database's
// survival of a SIGKILL at any moment of a restore.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "areas/backups/backup_fixture.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HeadlessServer;
using test::Result;
namespace fs = std::filesystem;

nlohmann::json reply(const Result& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

std::string today_local(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// A value of the server's database, read on a connection of its own.
std::optional<std::string> db_value(const fs::path& data_dir, const std::string& sql) {
    auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READONLY);
    if (!conn) return std::nullopt;
    auto v = (*conn)->query_one<std::string>(sql);
    return v ? *v : std::nullopt;
}

std::string preferred_time(const HeadlessServer& server) {
    const auto config = reply(server.call({"get_backup_config"}));
    return config["preferred_time"].is_string() ? config["preferred_time"].get<std::string>() : "";
}

void set_preferred(const HeadlessServer& server, const std::string& at) {
    const Result r = server.call(
        {"set_backup_config",
         nlohmann::json{{"enabled", false}, {"dailyRetain", 3}, {"weeklyRetain", 2}, {"preferredTime", at}}.dump()});
    ASSERT_EQ(r.code, 0) << r.err;
}

TEST(BackupCommands, ThroughCallAgainstTheProgram) {
    HeadlessServer server;
    const fs::path folder = server.data_dir() / "backups";
    const std::string daily = "plivon-" + today_local("%Y-%m-%d") + ".db";
    const std::string weekly = "plivon-week-" + today_local("%G-W%V") + ".db";

    // The first start wrote the day's file and then the week's.
    nlohmann::json listed;
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        listed = reply(server.call({"list_backups"}));
        if (listed["entries"].size() == 2) break;
    }
    ASSERT_EQ(listed["entries"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["entries"][0]["name"], weekly);
    EXPECT_EQ(listed["entries"][0]["kind"], "weekly");
    EXPECT_EQ(listed["entries"][1]["name"], daily);
    EXPECT_EQ(listed["entries"][1]["path"], (folder / daily).string());
    EXPECT_TRUE(listed["public_error"].is_null());

    const auto config = reply(server.call({"get_backup_config"}));
    EXPECT_EQ(config.dump().substr(0, 1), "{");
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["folder"], folder.string());
    EXPECT_EQ(config["daily_retain"], 3);
    EXPECT_EQ(config["weekly_retain"], 2);
    EXPECT_TRUE(config["preferred_time"].is_null());
    EXPECT_EQ(config["last_backup_at"].get<std::string>().substr(0, 10), today_local("%Y-%m-%d"));

    const Result set = server.call({"set_backup_config", R"({"enabled":false,"dailyRetain":1,"weeklyRetain":0})"});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out, "null\n");
    const auto changed = reply(server.call({"get_backup_config"}));
    EXPECT_EQ(changed["enabled"], false);
    EXPECT_EQ(changed["daily_retain"], 2);
    EXPECT_EQ(changed["weekly_retain"], 1);

    const auto first = reply(server.call({"run_backup_now"}));
    const auto second = reply(server.call({"run_backup_now"}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, nlohmann::json::array({(folder / daily).string(), (folder / weekly).string()}));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"pick_backup_file"}, 0, "null\n", ""},
        {{"pick_backup_folder"}, 0, "null\n", ""},
        {{"share_backup_file", R"({"path":"/x.db"})"}, 1, "", "Sharing is not supported on this platform.\n"},
        {{"restore_backup", R"({"path":"/no/such/backup.db"})"},
         1,
         "",
         R"({"code":"backup_missing","message":"Backup file not found.","conflicts":[],"staged":false})"
         "\n"},
        {{"restore_backup", R"({"path":"/x.db","source":"staged"})"},
         1,
         "",
         R"({"code":"backup_missing","message":"Backup file not found.","conflicts":[],"staged":false})"
         "\n"},
    };
    for (const auto& c : cases) {
        const Result r = server.call(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.front();
        EXPECT_EQ(r.out, c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
    }
}

// Runs a command and waits for it; its exit code.
int run_command(const std::vector<std::string>& args) {
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    argv.reserve(text.size() + 1);
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A backup folder the server cannot write (as a service's sandbox makes a
// folder outside its ReadWritePaths=: read-only to it alone) is refused when
// it is set, with the reason and, under a service manager, the drop-in that
// allows it; nothing of the change is stored. One that becomes read-only
// later (a stick unplugged, a mount gone) fails its backup with the same
// hint.
TEST(BackupCommands, AFolderTheServerCannotWriteIsRefusedWithWhatTheServiceNeeds) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the server a mount namespace of its own with a read-only folder";
    }
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "under a service manager" : "run by hand");
        test::TempDir folders;
        const fs::path read_only = folders / "sandboxed";
        const fs::path later = folders / "stick";
        fs::create_directories(read_only);
        fs::create_directories(later);
        // In a mount namespace of the server's own, gone with it: `read_only`
        // bound read-only onto itself, `later` bound writable, to be made
        // read-only while the server runs.
        const auto through = test::in_own_mount_namespace(
            R"(mount --bind -o ro "$0" "$0" && mount --bind "$1" "$1" && shift && exec "$@")",
            {read_only.string(), later.string()});
        std::vector<std::string> env;
        if (service) env = {std::string(test::kOwnExecPid), "INVOCATION_ID=0123456789abcdef0123456789abcdef"};
        HeadlessServer server(HeadlessServer::Options{.env = env, .through = through});
        // The settings, without the time of the last backup, which the
        // start's own first backup may set at any moment.
        const auto settings = [&] {
            auto config = reply(server.call({"get_backup_config"}));
            config.erase("last_backup_at");
            return config;
        };
        const auto before = settings();

        for (const fs::path& folder : {read_only, read_only / "new"}) {
            const Result set = server.call({"set_backup_config", nlohmann::json{{"enabled", false},
                                                                                {"folder", folder.string()},
                                                                                {"dailyRetain", 5},
                                                                                {"weeklyRetain", 4},
                                                                                {"preferredTime", "07:15"}}
                                                                     .dump()});
            EXPECT_EQ(set.code, 1) << folder;
            const std::string refusal = "The backup folder " + folder.string() +
                                        " cannot be written: Read-only file system.";
            if (service) {
                EXPECT_TRUE(set.err.starts_with(refusal + " The service may write only where its unit allows: run "
                                                          "`systemctl edit "))
                    << set.err;
                EXPECT_NE(set.err.find("`ReadWritePaths=" + folder.string() + "`"), std::string::npos) << set.err;
                EXPECT_NE(set.err.find("`systemctl restart "), std::string::npos) << set.err;
            } else {
                EXPECT_EQ(set.err, refusal + "\n");
            }
            // Nothing of the change was kept.
            EXPECT_EQ(settings(), before);
        }
        EXPECT_FALSE(fs::exists(read_only / "new"));

        // A folder it can write is taken, and the check leaves nothing there.
        const Result set = server.call(
            {"set_backup_config",
             nlohmann::json{{"enabled", false}, {"folder", later.string()}, {"dailyRetain", 3}, {"weeklyRetain", 2}}
                 .dump()});
        ASSERT_EQ(set.code, 0) << set.err;
        EXPECT_EQ(reply(server.call({"get_backup_config"}))["folder"], later.string());
        EXPECT_TRUE(fs::is_empty(later));
        const auto written = reply(server.call({"run_backup_now"}));
        ASSERT_TRUE(written.is_array() && written.size() == 2) << written.dump();
        EXPECT_TRUE(fs::exists(written[0].get<std::string>()));

        // Read-only from now on, to the server alone.
        ASSERT_EQ(run_command({"/usr/bin/nsenter", "--target", std::to_string(server.pid()), "--mount",
                               "/usr/bin/mount", "-o", "remount,bind,ro", later.string()}),
                  0);
        const Result failed = server.call({"run_backup_now"});
        EXPECT_EQ(failed.code, 1);
        const std::string warning = "backup folder cannot be written: " + later.string() + ": Read-only file system";
        if (service) {
            EXPECT_TRUE(failed.err.starts_with(warning + ". The service may write only where its unit allows"))
                << failed.err;
            EXPECT_NE(failed.err.find("`ReadWritePaths=" + later.string() + "`"), std::string::npos) << failed.err;
        } else {
            EXPECT_EQ(failed.err, warning + "\n");
        }
    }
}

// A backup folder on a removable drive: a drive mounted read-only, or not
// there at all (plugged out), is told apart from the sandbox's read-only
// view of a writable one, which alone a drop-in opens. The drive's own state
// is said whether or not a service manager runs the server.
TEST(BackupCommands, ADriveThatIsReadOnlyOrNotThereIsToldApartFromTheSandboxsView) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the server a mount namespace of its own with drives under /media";
    }
    ASSERT_TRUE(fs::is_directory("/media")) << "Debian's base files make /media";
    // In a mount namespace of the server's own, gone with it: /media itself
    // read-only (a system disk the sandbox keeps read-only), `gone` a mount
    // point with no drive in it, `rostick` a drive mounted read-only, `view`
    // a writable drive seen read-only, and `later` a writable drive, to be
    // plugged out while the server runs.
    const auto through = test::in_own_mount_namespace(
        "mount -t tmpfs media /media && mkdir /media/gone /media/rostick /media/view /media/later && "
        "mount -t tmpfs -o ro stick /media/rostick && mount -t tmpfs view /media/view && "
        "mount -o remount,bind,ro /media/view && mount -t tmpfs later /media/later && "
        "mount -o remount,bind,ro /media && exec \"$@\"");
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "under a service manager" : "run by hand");
        std::vector<std::string> env;
        if (service) env = {std::string(test::kOwnExecPid), "INVOCATION_ID=0123456789abcdef0123456789abcdef"};
        HeadlessServer server(HeadlessServer::Options{.env = env, .through = through});
        const auto set_folder = [&](const std::string& folder) {
            return server.call(
                {"set_backup_config",
                 nlohmann::json{{"enabled", false}, {"folder", folder}, {"dailyRetain", 3}, {"weeklyRetain", 2}}
                     .dump()});
        };
        const std::string missing =
            " The drive is not there: nothing is mounted for it under /media (plugged out, or not mounted yet). Plug "
            "it in, then try again.";
        struct Case {
            std::string folder;
            std::string said;  // after the refusal's reason
        };
        const std::vector<Case> cases{
            {"/media/gone", missing},
            {"/media/gone/backups", missing},
            {"/media/rostick",
             " The drive at /media/rostick is mounted read-only (its write-protect switch is on, or "
             "its file system can only be read): make it writable and mount it again."},
            {"/media/view", service ? " The service may write only where its unit allows: run `systemctl edit " : ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.folder);
            const Result set = set_folder(c.folder);
            EXPECT_EQ(set.code, 1);
            const std::string refusal = "The backup folder " + c.folder + " cannot be written: Read-only file system.";
            if (c.said.empty()) {
                EXPECT_EQ(set.err, refusal + "\n");
            } else {
                EXPECT_TRUE(set.err.starts_with(refusal + c.said)) << set.err;
            }
            if (c.folder != "/media/view") {
                EXPECT_EQ(set.err.find("ReadWritePaths"), std::string::npos) << set.err;
            }
        }

        // A drive plugged out after it was set: the backup fails saying so.
        ASSERT_EQ(set_folder("/media/later").code, 0);
        ASSERT_EQ(run_command({"/usr/bin/nsenter", "--target", std::to_string(server.pid()), "--mount",
                               "/usr/bin/umount", "/media/later"}),
                  0);
        const Result failed = server.call({"run_backup_now"});
        EXPECT_EQ(failed.code, 1);
        EXPECT_TRUE(
            failed.err.starts_with("backup folder cannot be written: /media/later: Read-only file system." + missing))
            << failed.err;
    }
}

TEST(BackupCommands, RestoreRestartsTheProgramOnTheRestoredDatabase) {
    HeadlessServer server;
    set_preferred(server, "07:00");
    const auto paths = reply(server.call({"run_backup_now"}));
    set_preferred(server, "22:00");
    const auto secret = db_value(server.data_dir(), "SELECT value FROM cloud_sync_state WHERE key = 'jwt_secret'");
    ASSERT_TRUE(secret.has_value());

    const Result restored = server.call(
        {"restore_backup", nlohmann::json{{"path", paths[0].get<std::string>()}}.dump()});
    // The restart began as asked: that is the call's success.
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(restored.err, "The server is restarting, as restore_backup asks.\n");
    EXPECT_EQ(restored.out, "");
    // The same process, started again on the restored file.
    ASSERT_TRUE(server.wait_ready(30s));
    EXPECT_EQ(::kill(server.pid(), 0), 0);
    EXPECT_EQ(preferred_time(server), "07:00");
    EXPECT_EQ(db_value(server.data_dir(), "SELECT value FROM cloud_sync_state WHERE key = 'jwt_secret'"), secret);
    EXPECT_EQ(db_value(server.data_dir(), "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(fs::exists(server.data_dir() / "restore-staging.db"));
}

// Runs a script on a database file of its own connection (the server's busy
// or not).
void edit_file(const fs::path& file, const std::string& script) {
    auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value());
    sqlite3_busy_timeout((*conn)->raw(), 10'000);
    const auto done = (*conn)->execute_batch(script);
    ASSERT_TRUE(done.has_value()) << done.error().text();
}

std::string log_text(const HeadlessServer& server) {
    return test::read_file(server.data_dir().parent_path() / "Plivon Server" / "logs" / "plivon.log");
}

// A real backup whose record of applied database changes the next start
// would refuse (it would set the restored file aside and begin empty): the
// restore is refused naming the change, the program goes on, on its database
// as it was.
TEST(BackupCommands, ABackupWhoseHistoryTheStartWouldRefuseIsNotRestored) {
    HeadlessServer server;
    set_preferred(server, "07:00");
    const auto paths = reply(server.call({"run_backup_now"}));
    set_preferred(server, "22:00");
    const fs::path chosen = server.data_dir().parent_path() / "chosen.db";
    fs::copy_file(paths[0].get<std::string>(), chosen);
    edit_file(chosen, "UPDATE applied_migrations SET checksum = zeroblob(48) WHERE version = 1");

    const Result r = server.call({"restore_backup", nlohmann::json{{"path", chosen.string()}}.dump()});
    EXPECT_EQ(r.code, 1) << r.err;
    const auto error = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.err;
    EXPECT_EQ(error.value("code", ""), "schema_from_the_future") << r.err;
    EXPECT_NE(error.value("message", "")
                  .find("(database change 1 (initial) is recorded with another checksum than this version's)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(preferred_time(server), "22:00");
    EXPECT_EQ(log_text(server).find("has been modified"), std::string::npos);
}

// A backup of an older database whose data a later database change cannot
// take: every check of the restore passes, and only the start that follows
// finds out. It puts back the database the restore replaced and says why, in
// the log and to the tills, rather than beginning empty; the restored file is
// kept aside.
TEST(BackupCommands, TheStartAfterARestoreItCannotOpenPutsBackTheReplacedDatabase) {
    HeadlessServer server;
    set_preferred(server, "22:00");
    const fs::path data_dir = server.data_dir();
    edit_file(data_dir / "plivon.db",
              "INSERT INTO organizations (id, name) VALUES ('org-live', 'Org');"
              "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-live', 'org-live', "
              "'Live', 'restaurant');"
              "INSERT INTO outlets (id, business_id, name) VALUES ('out-live', 'biz-live', 'Live outlet')");

    const fs::path older = data_dir.parent_path() / "older";
    fs::create_directories(older);
    backups::test_support::write_database_change_86_cannot_take(
        older, "INSERT INTO cloud_sync_state (key, value) VALUES ('backup_preferred_time', '07:00')");

    const Result restored = server.call(
        {"restore_backup", nlohmann::json{{"path", (older / "plivon.db").string()}}.dump()});
    ASSERT_EQ(restored.code, 0) << restored.err;
    ASSERT_TRUE(server.wait_ready(30s));
    EXPECT_EQ(db_value(data_dir, "SELECT group_concat(name) FROM outlets"), "Live outlet");
    EXPECT_EQ(preferred_time(server), "22:00");
    EXPECT_TRUE(test::wait_until([&] {
        return log_text(server).find(
                   "The restored database cannot be opened as it is (while executing migration "
                   "86: ") != std::string::npos;
    })) << log_text(server);
    EXPECT_NE(log_text(server).find("Put back the database that the restore replaced; the restored one is kept as " +
                                    (data_dir / "plivon.db.bak").string()),
              std::string::npos);
    auto aside = db::Connection::open((data_dir / "plivon.db.bak").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ((*aside)->query_one<std::string>("SELECT name FROM outlets").value(), "Old outlet");
    EXPECT_FALSE(fs::exists(data_dir / "plivon.db.before-restore"));

    // The window (and a till through it) reads why where it reads the start's
    // state; the business has it as a notification.
    const auto status = reply(server.call({"get_startup_status"}));
    EXPECT_EQ(status.value("status", ""), "Ready") << status.dump();
    const auto notice = status.value("notice", nlohmann::json::object());
    EXPECT_EQ(notice.value("code", ""), "restore_undone") << status.dump();
    EXPECT_TRUE(notice.value("reason", "").starts_with("while executing migration 86: ")) << status.dump();
    EXPECT_EQ(notice.value("kept_as", ""), (data_dir / "plivon.db.bak").string());
    EXPECT_TRUE(
        notice.value("message", "")
            .starts_with(
                "The restore was undone: the restored database could not be opened (while executing migration 86: "))
        << status.dump();
    EXPECT_EQ(db_value(data_dir, "SELECT group_concat(type) FROM notifications WHERE business_id = 'biz-live'"),
              "system.restore_undone");

    // The next restart starts on the database put back, as any other.
    server.stop();
    server.start();
    EXPECT_EQ(db_value(data_dir, "SELECT group_concat(name) FROM outlets"), "Live outlet");
    EXPECT_EQ(server.call({"get_startup_status"}).out, "{\"status\":\"Ready\"}\n");
}

// A stop (SIGTERM) while a restore is at work ends the program within 10 s,
// and it does not start again; the next start finds one whole database, the
// old or the restored.
TEST(BackupCommands, AStopDuringARestoreEndsTheProgramOnAWholeDatabase) {
    test::TempDir appdata;
    auto server = std::make_unique<HeadlessServer>(appdata.path());
    set_preferred(*server, "07:00");
    const auto paths = reply(server->call({"run_backup_now"}));
    // Large enough that the restore is still copying or checking when the
    // stop comes.
    const fs::path chosen = appdata.path() / "chosen.db";
    fs::copy_file(paths[0].get<std::string>(), chosen);
    {
        auto conn = db::Connection::open(chosen.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(
            (*conn)
                ->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                                "INSERT INTO cloud_sync_state (key, value) SELECT 'ballast-' || i, "
                                "randomblob(65536) FROM n")
                .has_value());
    }
    set_preferred(*server, "22:00");

    const pid_t call = server->call_async({"restore_backup", nlohmann::json{{"path", chosen.string()}}.dump()});
    const fs::path staging = server->data_dir() / "restore-staging.db";
    const auto until = Clock::now() + 30s;
    while (!fs::exists(staging) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(staging)) << "the restore did not begin";
    server->signal(SIGTERM);
    const auto status = server->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    int call_status = 0;
    ::waitpid(call, &call_status, 0);

    server.reset();
    server = std::make_unique<HeadlessServer>(appdata.path());
    EXPECT_EQ(db_value(server->data_dir(), "PRAGMA integrity_check"), "ok");
    const std::string found = preferred_time(*server);
    EXPECT_TRUE(found == "07:00" || found == "22:00") << found;
    std::cout << "stopped on the " << (found == "07:00" ? "restored" : "old") << " database\n";
}

// A chosen path whose open would never return (a named pipe), a device and an
// empty file, through `call`: each is refused at once, saying what it is, the
// tills write again, and a stop still ends the program within 10 s.
TEST(BackupCommands, ARestoreOfWhatIsNoFileIsRefusedAtOnceAndTheProgramStillStops) {
    HeadlessServer server;
    set_preferred(server, "22:00");
    const fs::path pipe = server.data_dir() / "x.db";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path empty = server.data_dir() / "empty.db";
    {
        std::ofstream touch(empty);
    }
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {pipe, pipe.string() + " is not a regular file (it is a named pipe), so it holds no backup. Nothing was "
                               "changed."},
        {"/dev/zero", "/dev/zero is not a regular file (it is a device), so it holds no backup. Nothing was changed."},
        {empty, "The selected file is empty (0 bytes), so it holds no backup. Nothing was changed."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> all{"call", "restore_backup", nlohmann::json{{"path", c.path.string()}}.dump()};
        const Result r = test::spawn(server.data_dir().parent_path(), all, true, {}, {}, 20s);
        ASSERT_NE(r.code, test::kStillRunning) << c.path << ": the restore did not end within 20 s";
        EXPECT_EQ(r.code, 1) << c.path;
        const auto error = nlohmann::json::parse(r.err, nullptr, false);
        EXPECT_EQ(error.value("code", ""), "restore_failed") << r.err;
        EXPECT_EQ(error.value("message", ""), c.message) << r.err;
        EXPECT_EQ(error.value("staged", true), false) << r.err;
    }
    // The refusals let the writes through again, on the database as it was.
    set_preferred(server, "08:30");
    EXPECT_EQ(preferred_time(server), "08:30");
    EXPECT_FALSE(fs::exists(server.data_dir() / "restore-staging.db"));
    server.signal(SIGTERM);
    const auto status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
}

// The live database grown to `megabytes` in a table of its own (made after
// the key-value table, so a copy holds the secrets long before it is done).
void grow_live_database(const fs::path& data_dir, int megabytes) {
    auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value());
    sqlite3_busy_timeout((*conn)->raw(), 10'000);
    const auto grown = (*conn)->execute_batch(fmt::format(
        "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "{}) INSERT INTO ballast SELECT randomblob(65536) FROM n; PRAGMA wal_checkpoint(TRUNCATE)",
        megabytes * 16));
    ASSERT_TRUE(grown.has_value()) << grown.error().text();
}

// The size of the backup copy the program is writing in its data folder
// (named or unnamed), none while it writes none.
std::optional<std::uintmax_t> copy_size(pid_t pid, const fs::path& data_dir) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || !target.starts_with(data_dir.string() + "/")) continue;
        if (!target.ends_with("backup-partial.db") && !target.ends_with(" (deleted)")) continue;
        const auto size = fs::file_size(fd.path(), link_ec);  // the open file, through its link
        if (!link_ec) return size;
    }
    return std::nullopt;
}

// Waits until the program's backup copy has at least `bytes` in it.
bool wait_for_copy(pid_t pid, const fs::path& data_dir, std::uintmax_t bytes) {
    for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
        if (const auto size = copy_size(pid, data_dir); size && *size >= bytes) return true;
    }
    return false;
}

// Every file of a folder, and of its folders, but the live database's.
std::vector<fs::path> files_beside_the_database(const fs::path& data_dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.starts_with("plivon.db")) continue;
        found.push_back(entry.path());
    }
    return found;
}

// A stop (SIGTERM) during run_backup_now of a large database ends the copy:
// the program is gone within 10 s, no partial copy is left, the week's copy
// was not begun after the stop, and the backups written before are whole.
TEST(BackupCommands, AStopDuringALargeBackupEndsItAndBeginsNoOther) {
    HeadlessServer server;
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        if (reply(server.call({"list_backups"}))["entries"].size() == 2) break;
    }
    const fs::path data_dir = server.data_dir();
    grow_live_database(data_dir, 512);
    const pid_t call = server.call_async({"run_backup_now"});
    ASSERT_TRUE(wait_for_copy(server.pid(), data_dir, 1)) << "the backup's copy did not begin";
    const auto stopped_at = Clock::now();
    server.signal(SIGTERM);
    const auto status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at).count()
              << " ms after SIGTERM\n";
    int call_status = 0;
    ::waitpid(call, &call_status, 0);

    EXPECT_FALSE(fs::exists(data_dir / "backup-partial.db"));
    std::size_t backups = 0;
    for (const auto& file : files_beside_the_database(data_dir)) {
        const std::string name = file.filename().string();
        EXPECT_FALSE(name.ends_with(".tmp")) << file;
        if (file.parent_path().filename() != "backups") continue;
        ++backups;
        auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn.has_value()) << file;
        EXPECT_EQ((*conn)->query_one<std::string>("PRAGMA integrity_check").value(), "ok") << file;
        // Neither copy was written after the database grew: the day's was cut
        // short, the week's never begun.
        EXPECT_EQ((*conn)->query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ballast'").value(),
                  0)
            << file;
    }
    EXPECT_EQ(backups, 2u);
}

// SIGKILL while a backup is copied: no file the kill leaves (the partial copy
// above all) holds the token-signing secret or the device secret; only the
// live database does.
TEST(BackupCommands, AKillDuringABackupLeavesTheSecretsInNoFileButTheDatabase) {
    test::TempDir appdata;
    auto server = std::make_unique<HeadlessServer>(appdata.path());
    const fs::path data_dir = server->data_dir();
    const std::string device_secret = "device-secret-4f1c9a2e77d0b3";
    {
        auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        sqlite3_busy_timeout((*conn)->raw(), 10'000);
        ASSERT_TRUE((*conn)
                        ->execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('device_secret', ?)",
                                  device_secret)
                        .has_value());
    }
    const auto signing = db_value(data_dir, "SELECT value FROM cloud_sync_state WHERE key = 'jwt_secret'");
    ASSERT_TRUE(signing.has_value());
    grow_live_database(data_dir, 256);
    const pid_t call = server->call_async({"run_backup_now"});
    // Well into the copy: the key-value table's pages are long on disk.
    ASSERT_TRUE(wait_for_copy(server->pid(), data_dir, 32u << 20)) << "the backup's copy did not get under way";
    server->kill();
    int call_status = 0;
    ::waitpid(call, &call_status, 0);

    std::size_t scanned = 0;
    for (const auto& file : files_beside_the_database(data_dir)) {
        const std::string bytes = test::read_file(file);
        ++scanned;
        EXPECT_EQ(bytes.find(device_secret), std::string::npos) << file << " holds the device secret";
        EXPECT_EQ(bytes.find(*signing), std::string::npos) << file << " holds the signing secret";
    }
    EXPECT_GT(scanned, 0u);
    // The next start clears what the kill left and comes up whole.
    server.reset();
    server = std::make_unique<HeadlessServer>(appdata.path());
    EXPECT_FALSE(fs::exists(data_dir / "backup-partial.db"));
}

// A restore killed with SIGKILL at 10 random moments, from the call to the
// restarted program's first answer: the next start always comes up on a
// whole database, the old one or the restored one, never a mix and never
// none.
TEST(BackupCommands, KilledAtAnyMomentOfARestoreTheNextStartHasAWholeDatabase) {
    test::TempDir appdata;
    auto server = std::make_unique<HeadlessServer>(appdata.path());
    set_preferred(*server, "07:00");
    const auto paths = reply(server->call({"run_backup_now"}));
    const fs::path chosen = appdata.path() / "chosen.db";
    fs::copy_file(paths[0].get<std::string>(), chosen);
    const std::string restore_args = nlohmann::json{{"path", chosen.string()}}.dump();

    // How long a whole restore takes here, up to the restarted program's
    // answer: the span the kill points are drawn from.
    set_preferred(*server, "22:00");
    const auto started = Clock::now();
    (void)server->call({"restore_backup", restore_args});
    ASSERT_TRUE(server->wait_ready(30s));
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_EQ(preferred_time(*server), "07:00");

    std::mt19937 random(20261218);
    std::uniform_int_distribution<long> moment(0, span.count());
    int old_found = 0, restored_found = 0;
    for (int kill = 1; kill <= 10; ++kill) {
        set_preferred(*server, "22:00");
        const long at = moment(random);
        const auto call = server->call_async({"restore_backup", restore_args});
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        server->kill();
        int status = 0;
        ::waitpid(call, &status, 0);

        server.reset();
        server = std::make_unique<HeadlessServer>(appdata.path());  // throws when it does not come up
        const fs::path data_dir = server->data_dir();
        EXPECT_EQ(db_value(data_dir, "PRAGMA integrity_check"), "ok") << "kill " << kill << " at " << at << " ms";
        const std::string found = preferred_time(*server);
        if (found == "07:00") {
            ++restored_found;
        } else if (found == "22:00") {
            ++old_found;
        } else {
            ADD_FAILURE() << "kill " << kill << " at " << at << " ms: neither database (" << found << ")";
        }
        // The migrations are whole too: the program answers a read of every area.
        EXPECT_EQ(db_value(data_dir, "SELECT COUNT(*) || '' FROM applied_migrations WHERE success = 0"), "0");
        std::cout << fmt::format("kill {} at {} ms of {} ms: {} database\n", kill, at, span.count(),
                                 found == "07:00" ? "restored" : "old");
    }
    std::cout << fmt::format("old database {} times, restored {} times\n", old_found, restored_found);
    EXPECT_EQ(old_found + restored_found, 10);
}

}  // namespace
}  // namespace plivon
