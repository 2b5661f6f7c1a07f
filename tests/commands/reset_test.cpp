// Throwing the local database away, with and without the running server.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using test::call;
using test::error_text;
using test::value;

// Sends the reset commands through a Dispatcher and checks the files on disk, the restart request
// and the answer. A reset_database that succeeds gives no answer and shows itself by the restart
// request, while one that fails answers with an error naming the file and asks for no restart. The
// server's state is handed to the shell before the command is sent. One test keeps HTTP clients
// busy during the reset to see how their requests end, and the last runs reset_local_data on a
// bare Shell without any server.
TEST(ResetDatabase, ClosesDeletesTheFilesAndRestartsWithoutAnswering) {
    test::TestServer server;
    server.shell().manage(server.state());
    commands::Dispatcher d(server.shell());
    ASSERT_TRUE(server.pool().execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')"));
    // A copy of the path, taken up front, so the folder can still be looked at after the reset.
    const auto folder = server.state()->data_dir;
    ASSERT_TRUE(std::filesystem::exists(folder / "plivon.db"));
    std::atomic<int> answers{0};
    ASSERT_TRUE(d.dispatch({"reset_database", nlohmann::json::object()}, [&](const commands::Outcome&) { ++answers; }));
    // There is no other wait here: the checks below rely on the command having finished by the
    // time stop() returns.
    d.stop();
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(server.shell().restart_requested());
    // SQLite keeps the -wal and -shm files beside the main one, and committed rows may still sit
    // in the log, so the data is gone once all three are.
    for (const char* name : {"plivon.db", "plivon.db-wal", "plivon.db-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    EXPECT_TRUE(server.pool().is_closed());
}

// Tills writing and reading while the database is reset: each request is
// served or told to try again shortly (503 with Retry-After), as during a
// restore; none is answered 500 because the pool closed under it.
class ResetBesideTills : public staff_test::ServerFixture {};

TEST_F(ResetBesideTills, TheirRequestsAreServedOrToldToRetryNeverFailed) {
    server_->shell().manage(server_->state());
    commands::Dispatcher d(server_->shell());
    constexpr int kTills = 8;
    const std::string token = owner_token();
    // Set by the test thread once the restart is requested, and read by the tills to know when to
    // start counting down.
    std::atomic<bool> reset{false};
    std::atomic<int> served{0};
    struct Seen {
        std::map<unsigned, int> statuses;
        std::string other_body;
        int refusals_without_hint = 0;
    };
    // Sized before the threads start and never resized. Each till writes its own element alone and
    // the test thread reads them after the joins, so no lock is needed.
    std::vector<Seen> seen(kTills);
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int t = 0; t < kTills; ++t) {
        // The till number is captured by value because the loop changes t. The rest is captured by
        // reference, so the threads must be joined before these locals go.
        tills.emplace_back([&, t] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            // Runs without limit until the reset is seen, then for five more requests. The counter
            // i keeps the category names distinct: till 2 sends "2 #0", "2 #1" and so on.
            for (int i = 0, after = 0; after < 5; ++i) {
                // Read before the request, not after it, so that a request counted in after is one
                // that began once the restart had been requested.
                const bool done = reset.load();
                // Half the tills write, half read.
                const auto r = t % 2 == 0
                                   ? client.post_json("/api/v1/categories",
                                                      nlohmann::json{{"name", fmt::format("{} #{}", t, i)}}.dump())
                                   : client.get("/api/v1/categories");
                ++seen[t].statuses[r.status];
                if (r.status == 200 || r.status == 201) ++served;
                if (r.status != 200 && r.status != 201 && r.status != 503) seen[t].other_body = r.body;
                // An absent header compares unequal to "5" as well, so a 503 without Retry-After
                // is counted the same as one with another value.
                if (r.status == 503 && r.header("Retry-After") != std::optional<std::string>("5")) {
                    ++seen[t].refusals_without_hint;
                }
                if (done) ++after;
            }
        });
    }
    // The reset has to meet tills already at work, so it waits for 40 served requests, summed over
    // the eight tills.
    ASSERT_TRUE(test::wait_until([&] { return served.load() >= 40; }));
    // Starts after the warm-up, so the lines checked at the end come from the reset and what
    // follows it.
    log::Capture capture;
    std::atomic<int> answers{0};
    ASSERT_TRUE(d.dispatch({"reset_database", nlohmann::json::object()}, [&](const commands::Outcome&) { ++answers; }));
    // An expectation rather than an assertion: after a timeout the test still has to set the flag,
    // or the till loops would not end and the joins would hang.
    EXPECT_TRUE(test::wait_until([&] { return server_->shell().restart_requested(); }));
    reset = true;
    for (auto& t : tills) t.join();
    d.stop();
    EXPECT_EQ(answers.load(), 0);
    for (int t = 0; t < kTills; ++t) {
        for (const auto& [status, n] : seen[t].statuses) {
            EXPECT_TRUE(status == 200 || status == 201 || status == 503)
                << "till " << t << ": " << n << " answered " << status << ": " << seen[t].other_body;
        }
        // A status becomes a key when it is first seen, so count(503) is 0 or 1 and this asks for
        // at least one refusal per till.
        EXPECT_GE(seen[t].statuses.count(503), 1u) << "till " << t;
        EXPECT_EQ(seen[t].refusals_without_hint, 0) << "till " << t;
    }
    for (const auto& line : capture.lines()) EXPECT_NE(line.level, log::Level::error) << line.message;
}

TEST(ResetDatabase, AFileThatWillNotGoStopsTheResetAndNamesIt) {
    test::TestServer server;
    server.shell().manage(server.state());
    commands::Dispatcher d(server.shell());
    const auto folder = server.state()->data_dir;
    // The log's place taken by a folder with something in it: it cannot be
    // removed as a file, whatever the retries.
    server.stop();
    // Closed before the files are touched, since open connections would still be using the log.
    // Closing may already have removed it, and remove() on a missing file just returns false.
    server.pool().close();
    std::filesystem::remove(folder / "plivon.db-wal");
    std::filesystem::create_directories(folder / "plivon.db-wal" / "inside");
    const auto r = call(d, "reset_database");
    ASSERT_TRUE(r);
    // Only the start of the text is compared, because the system's own reason follows it.
    EXPECT_TRUE(error_text(*r).starts_with("Failed to delete plivon.db-wal: ")) << r->json;
    // The failure does not undo the rest: the main file is gone although the log could not be
    // removed.
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
    EXPECT_FALSE(server.shell().restart_requested());
}

TEST(ResetLocalData, ClearsTheEnvironmentsFilesAndNamesWhatStayed) {
    test::TempDir app;
    platform::Shell shell({.app_data_dir = app.path(), .handle_signals = false});
    commands::Dispatcher d(shell);
    // The files must lie in the folder of the environment the test runs in, so the path is built
    // with the platform helpers instead of being spelled out.
    const auto folder = platform::env_data_dir(app.path(), platform::current_app_env());
    std::filesystem::create_directories(folder / "pgdata" / "base");
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // command runs.
    std::ofstream(folder / "pgdata" / "base" / "1") << "x";
    std::ofstream(folder / "plivon.db") << "db";
    std::ofstream(folder / "plivon.db-wal") << "wal";
    std::ofstream(folder / "keep.txt") << "other";
    EXPECT_EQ(value(call(d, "reset_local_data")), "null");
    EXPECT_FALSE(std::filesystem::exists(folder / "pgdata"));
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db-wal"));
    // A file that is not part of a database stays, so the command may not simply wipe the folder.
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
    // Nothing there: still a success.
    EXPECT_EQ(value(call(d, "reset_local_data")), "null");
    // A database file that cannot be removed is named, and the rest still go.
    std::filesystem::create_directories(folder / "plivon.db-shm" / "inside");
    // The first reset removed this file. It is made again to show that the failure on
    // plivon.db-shm does not keep it from being deleted.
    std::ofstream(folder / "plivon.db") << "db";
    const auto r = call(d, "reset_local_data");
    ASSERT_TRUE(r);
    EXPECT_TRUE(error_text(*r).starts_with("Failed to delete plivon.db-shm: ")) << r->json;
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
}

}  // namespace
}  // namespace plivon
