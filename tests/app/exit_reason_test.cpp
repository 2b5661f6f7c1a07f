// How the program ends is in its log, with the reason: an exit signal, or a
// command that starts it again. (The window's close is in window_test.cpp.)

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

std::filesystem::path log_file(const std::filesystem::path& appdata) {
    return appdata / "Plivon Server" / "logs" / "plivon.log";
}

bool logged(const std::filesystem::path& appdata, const std::string& line) {
    return test::read_file(log_file(appdata)).find(line) != std::string::npos;
}

TEST(ProgramEnd, AnExitSignalIsLoggedByName) {
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir appdata;
        {
            test::HeadlessServer server(appdata.path());
            ::kill(server.pid(), c.sig);
            EXPECT_TRUE(test::wait_until([&] {
                return logged(appdata.path(), std::string("Stopped (signal ") + c.name + "), exit code 0");
            })) << test::read_file(log_file(appdata.path()));
        }
        EXPECT_TRUE(logged(appdata.path(), std::string("Exit requested (signal ") + c.name + "), exit code 0"))
            << test::read_file(log_file(appdata.path()));
    }
}

TEST(ProgramEnd, ARestartByCommandIsLoggedWithTheCommand) {
    test::TempDir appdata;
    test::HeadlessServer server(appdata.path());
    (void)server.call({"relaunch_app"});
    // The program starts again in the same process and serves once more.
    ASSERT_TRUE(test::wait_until([&] {
        return logged(appdata.path(), "Stopped; starting again (the command relaunch_app)");
    })) << test::read_file(log_file(appdata.path()));
    EXPECT_TRUE(logged(appdata.path(), "Restart requested (the command relaunch_app)"));
    EXPECT_TRUE(server.wait_ready(std::chrono::seconds(30)));
}

// Writes straight into the server's database, on a connection of its own.
void write_db(const std::filesystem::path& data_dir, const std::string& sql) {
    auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value());
    // The server may be writing as it starts (its own start-up rows): wait
    // for its lock as any second writer would.
    ASSERT_TRUE((*conn)->execute_batch("PRAGMA busy_timeout = 30000").has_value());
    const auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
}

std::optional<std::string> read_db(const std::filesystem::path& data_dir, const std::string& sql) {
    auto conn = db::Connection::open((data_dir / "plivon.db").string(), SQLITE_OPEN_READONLY);
    if (!conn) return std::nullopt;
    auto v = (*conn)->query_one<std::string>(sql);
    return v ? *v : std::nullopt;
}

constexpr const char* kOpenLogin =
    "INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, reason, business_date, "
    "created_at) VALUES (lower(hex(randomblob(16))), 'biz-1', 'out-1', 's-1', 'login', NULL, '2025-03-01', "
    "'2025-03-01T09:00:00.000Z')";

// A restart that replaces the database under the running program (a restore,
// a reset) records the app-close logout of the till's open login as that
// database closes, so the log, which a monitor watches for errors, holds
// none; a restart on the same database records it at the exit, as a stop does.
TEST(ProgramEnd, ARestartLogsNoErrorAndClosesTheOpenLogin) {
    test::TempDir appdata;
    test::HeadlessServer server(appdata.path());
    const test::Result backup = server.call({"run_backup_now"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    const auto paths = nlohmann::json::parse(backup.out, nullptr, false);
    ASSERT_TRUE(paths.is_array() && !paths.empty()) << backup.out;
    const std::vector<std::vector<std::string>> restarts{
        {"restore_backup", nlohmann::json{{"path", paths[0].get<std::string>()}}.dump()},
        {"reset_database"},
        {"relaunch_app"},
    };
    for (const auto& args : restarts) {
        SCOPED_TRACE(args.front());
        write_db(server.data_dir(), kOpenLogin);
        const std::string before = test::read_file(log_file(appdata.path()));
        const test::Result r = server.call(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // The old image may still answer Ready for a moment after the call
        // returns: wait for the restart itself, then for the new image.
        const std::string restarted = "Stopped; starting again (the command " + args.front() + ")";
        ASSERT_TRUE(test::wait_until(
            [&] {
                return test::read_file(log_file(appdata.path())).find(restarted, before.size()) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << test::read_file(log_file(appdata.path())).substr(before.size());
        ASSERT_TRUE(server.wait_ready(std::chrono::seconds(60)));
        const std::string log = test::read_file(log_file(appdata.path()));
        ASSERT_GT(log.size(), before.size());
        // From the command to the new image's start (which has its own lines).
        std::string during = log.substr(before.size());
        const auto stopped = during.find(restarted);
        ASSERT_NE(stopped, std::string::npos) << during;
        during.resize(stopped);
        EXPECT_EQ(during.find(" ERROR "), std::string::npos) << during;
    }
    EXPECT_EQ(test::read_file(log_file(appdata.path())).find("app-close logout"), std::string::npos);
    // The database the program went on with (the last restart kept it) has
    // the login closed.
    EXPECT_EQ(read_db(server.data_dir(),
                      "SELECT event_type || '/' || reason FROM staff_login_events ORDER BY rowid DESC LIMIT 1"),
              "logout/app_close");
}

}  // namespace
}  // namespace plivon
