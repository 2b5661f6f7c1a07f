#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/paths.hpp"
#include "platform/app_env.hpp"
#include "base/log.hpp"
#include "app/run.hpp"
#include "support/temp_dir.hpp"

namespace plivon {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Logging, OneFileGrowsAcrossRunsAndNeverCarriesColour) {
    test::TempDir dir;
    const auto file = dir / "plivon.log";
    std::FILE* console = std::tmpfile();
    for (int run = 1; run <= 2; ++run) {
        log::Options options;
        options.color = true;
        options.console_stream = console;
        options.file = file;
        ASSERT_FALSE(log::install(options));
        log::info("plivon_server_lib", "run {} started", run);
        log::shutdown();
    }
    const std::string text = read_file(file);
    EXPECT_NE(text.find("plivon_server_lib: run 1 started\n"), std::string::npos);
    EXPECT_NE(text.find("plivon_server_lib: run 2 started\n"), std::string::npos);
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
    ASSERT_EQ(std::fseek(console, 0, SEEK_SET), 0);
    std::string console_text(4096, '\0');
    console_text.resize(std::fread(console_text.data(), 1, console_text.size(), console));
    EXPECT_NE(console_text.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    std::fclose(console);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
}

TEST(Logging, NoColorAndFilterComeFromTheEnvironment) {
    {
        test::ScopedEnv nc("NO_COLOR", "1");
        test::ScopedEnv f("PLIVON_LOG", nullptr);
        auto o = log::options_from_environment();
        EXPECT_FALSE(o.color);
        EXPECT_TRUE(o.filter.allows(log::Level::info, "plivon_server_lib"));
        EXPECT_FALSE(o.filter.allows(log::Level::debug, "plivon_server_lib"));
    }
    {
        test::ScopedEnv nc("NO_COLOR", "");
        test::ScopedEnv f("PLIVON_LOG", "debug");
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.color);
        EXPECT_TRUE(o.filter.allows(log::Level::debug, "plivon_server_lib::server"));
        EXPECT_FALSE(o.filter.allows(log::Level::trace, "plivon_server_lib::server"));
    }
    {
        test::ScopedEnv f("PLIVON_LOG", "not a filter!!");
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.filter.allows(log::Level::info, "x"));
        EXPECT_FALSE(o.filter.allows(log::Level::debug, "x"));
    }
}

TEST(Logging, FilterDirectivesPickTheMostSpecificTarget) {
    auto f = log::Filter::parse("warn,plivon_server_lib::server=debug,plivon_server_lib::server::middleware=off");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->allows(log::Level::debug, "plivon_server_lib::server"));
    EXPECT_TRUE(f->allows(log::Level::debug, "plivon_server_lib::server::clock_guard"));
    EXPECT_FALSE(f->allows(log::Level::error, "plivon_server_lib::server::middleware"));
    EXPECT_FALSE(f->allows(log::Level::info, "plivon_server_lib"));
    EXPECT_FALSE(f->allows(log::Level::debug, "plivon_server_lib::serverx"));
    EXPECT_TRUE(f->allows(log::Level::warn, "other"));
    EXPECT_FALSE(log::Filter::parse("x=loud"));
}

TEST(Logging, AFullQueueDropsNewLinesInsteadOfWaiting) {
    // The console is a pipe nobody reads, so the writer thread stalls and
    // the queue fills up.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* console = fdopen(fds[1], "w");
    log::Options options;
    options.console_stream = console;
    options.color = false;
    ASSERT_FALSE(log::install(options));
    const std::uint64_t before = log::dropped_lines();
    // The pipe takes a few hundred lines before the writer blocks on it.
    const std::size_t pushed = log::kQueueCapacity + 20000;
    for (std::size_t i = 0; i < pushed; ++i) log::info("plivon_server_lib", "line {}", i);
    // Every call returned although the writer is stuck; the overflow was dropped.
    EXPECT_GE(log::dropped_lines() - before, 10000u);
    std::thread reader([fd = fds[0]] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    log::shutdown();
    std::fclose(console);
    reader.join();
    close(fds[0]);
}

TEST(Logging, ShutdownWhileOtherThreadsLogFreesTheLoggerSafely) {
    // The logger is freed at shutdown; threads logging at that moment must
    // finish with it first (the sanitizer build turns a late use into a failure).
    std::FILE* sink = std::tmpfile();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    constexpr int kWriters = 6;
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            while (!stop.load()) {
                log::info("plivon_server_lib", "writer {} line", t);
                (void)log::dropped_lines();
                calls.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        log::Options options;
        options.console_stream = sink;
        options.color = false;
        ASSERT_FALSE(log::install(options));
        const auto seen = calls.load();
        while (calls.load() < seen + 50) std::this_thread::yield();
        log::shutdown();
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    EXPECT_FALSE(log::enabled(log::Level::error, "plivon_server_lib"));
    ASSERT_EQ(std::fseek(sink, 0, SEEK_SET), 0);
    char first[64] = {};
    ASSERT_GT(std::fread(first, 1, sizeof first - 1, sink), 0u);
    EXPECT_NE(std::string(first).find(" INFO plivon_server_lib: writer "), std::string::npos);
    std::fclose(sink);
}

TEST(Logging, LogFolderFollowsAppDataAndTheEnvironment) {
    {
        test::ScopedEnv a("APPDATA", "/data/roaming");
        EXPECT_EQ(platform::log_dir(), std::filesystem::path("/data/roaming/Plivon Server/logs"));
    }
    {
        test::ScopedEnv a("APPDATA", nullptr);
        EXPECT_EQ(platform::log_dir(), std::filesystem::temp_directory_path() / "Plivon Server" / "logs");
    }
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::local), std::filesystem::path("/l/local"));
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::staging), std::filesystem::path("/l/staging"));
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::production), std::filesystem::path("/l"));
}

TEST(Logging, AdminAssetsFolderPrefersTheFirstCandidate) {
    test::TempDir res;
    EXPECT_FALSE(platform::resolve_admin_assets_dir(res.path()));
    const auto second = res / "admin-dashboard" / "dist-local";
    std::filesystem::create_directories(second);
    std::ofstream(second / "index.html") << "x";
    EXPECT_EQ(platform::resolve_admin_assets_dir(res.path()), second);
    const auto first = res.path() / "_up_" / "_up_" / "admin-dashboard" / "dist-local";
    std::filesystem::create_directories(first);
    std::ofstream(first / "index.html") << "x";
    EXPECT_EQ(platform::resolve_admin_assets_dir(res.path()), first);
}

}  // namespace
}  // namespace plivon
