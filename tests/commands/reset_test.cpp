// Throwing the local database away, with and without the running server.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

using test::call;
using test::error_text;
using test::value;

TEST(ResetDatabase, ClosesDeletesTheFilesAndRestartsWithoutAnswering) {
    test::TestServer server;
    server.shell().manage(server.state());
    commands::Dispatcher d(server.shell());
    ASSERT_TRUE(server.pool().execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')"));
    const auto folder = server.state()->data_dir;
    ASSERT_TRUE(std::filesystem::exists(folder / "plivon.db"));
    std::atomic<int> answers{0};
    ASSERT_TRUE(d.dispatch({"reset_database", nlohmann::json::object()}, [&](const commands::Outcome&) { ++answers; }));
    d.stop();
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(server.shell().restart_requested());
    for (const char* name : {"plivon.db", "plivon.db-wal", "plivon.db-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    EXPECT_TRUE(server.pool().is_closed());
}

TEST(ResetDatabase, AFileThatWillNotGoStopsTheResetAndNamesIt) {
    test::TestServer server;
    server.shell().manage(server.state());
    commands::Dispatcher d(server.shell());
    const auto folder = server.state()->data_dir;
    // The log's place taken by a folder with something in it: it cannot be
    // removed as a file, whatever the retries.
    server.stop();
    server.pool().close();
    std::filesystem::remove(folder / "plivon.db-wal");
    std::filesystem::create_directories(folder / "plivon.db-wal" / "inside");
    const auto r = call(d, "reset_database");
    ASSERT_TRUE(r);
    EXPECT_TRUE(error_text(*r).starts_with("Failed to delete plivon.db-wal: ")) << r->json;
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
    EXPECT_FALSE(server.shell().restart_requested());
}

TEST(ResetLocalData, ClearsTheEnvironmentsFilesAndNamesWhatStayed) {
    test::TempDir app;
    platform::Shell shell({.app_data_dir = app.path(), .handle_signals = false});
    commands::Dispatcher d(shell);
    const auto folder = platform::env_data_dir(app.path(), platform::current_app_env());
    std::filesystem::create_directories(folder / "pgdata" / "base");
    std::ofstream(folder / "pgdata" / "base" / "1") << "x";
    std::ofstream(folder / "plivon.db") << "db";
    std::ofstream(folder / "plivon.db-wal") << "wal";
    std::ofstream(folder / "keep.txt") << "other";
    EXPECT_EQ(value(call(d, "reset_local_data")), "null");
    EXPECT_FALSE(std::filesystem::exists(folder / "pgdata"));
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db-wal"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
    // Nothing there: still a success.
    EXPECT_EQ(value(call(d, "reset_local_data")), "null");
    // A database file that cannot be removed is named, and the rest still go.
    std::filesystem::create_directories(folder / "plivon.db-shm" / "inside");
    std::ofstream(folder / "plivon.db") << "db";
    const auto r = call(d, "reset_local_data");
    ASSERT_TRUE(r);
    EXPECT_TRUE(error_text(*r).starts_with("Failed to delete plivon.db-shm: ")) << r->json;
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.db"));
}

}  // namespace
}  // namespace plivon
