#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/run.hpp"
#include "app/startup.hpp"
#include "app/startup_status.hpp"
#include "areas/auth/login_events.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/startup.hpp"
#include "http/server.hpp"
#include "platform/app_env.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/panic_file.hpp"

namespace plivon {
namespace {

using test::TempDir;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A shell and a start-up configuration on loopback, as the set-up hook
// would prepare them.
struct Start {
    TempDir dir;
    std::unique_ptr<platform::Shell> shell;
    app::StartupConfig config;

    explicit Start(const std::optional<std::filesystem::path>& data_dir = std::nullopt) {
        platform::Shell::Options options;
        options.app_data_dir = dir.path();
        options.handle_signals = false;
        shell = std::make_unique<platform::Shell>(options);
        shell->manage(std::make_shared<app::StartupStatusSlot>());
        config.data_dir = data_dir.value_or(dir / "data");
        config.env = platform::AppEnvironment::production;
        config.listen_address = "127.0.0.1";
        config.port = 0;
        config.io_threads = 1;
        config.bind_pause = std::chrono::milliseconds(20);
        // The built-in cloud is no loopback host: no link to it from a test.
        config.cloud_link = false;
    }
    std::shared_ptr<app::RunningServer> run() { return app::startup_routine(*shell, config); }
    std::string status() { return app::get_startup_status(*shell); }
};

TEST(Startup, FirstStartThenSecondStartKeepsTheSecret) {
    TempDir data;
    std::string first_secret;
    {
        Start s(data.path());
        EXPECT_EQ(s.status(), R"({"status":"Starting"})");
        log::Capture capture;
        auto running = s.run();
        ASSERT_TRUE(running) << s.status();
        EXPECT_EQ(s.status(), R"({"status":"Ready"})");
        EXPECT_TRUE(std::filesystem::exists(data / "plivon.db"));
        EXPECT_TRUE(capture.contains("Generated and persisted new JWT secret"));
        EXPECT_FALSE(capture.contains("Loaded app_mode: "));
        EXPECT_TRUE(capture.contains("Server listening on 127.0.0.1:" + std::to_string(running->port())));
        EXPECT_TRUE(capture.contains("Startup ready in "));
        first_secret = running->state()->jwt_secret;
        EXPECT_EQ(first_secret.size(), 64u);
        EXPECT_EQ(first_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(s.shell->state<runtime::AppState>(), running->state());
        EXPECT_EQ(test::HttpClient(running->port()).get("/health").status, 200u);
        running->stop();
        running->state()->pool->close();
    }
    {
        Start s(data.path());
        log::Capture capture;
        auto running = s.run();
        ASSERT_TRUE(running);
        EXPECT_TRUE(capture.contains("Loaded existing JWT secret from DB"));
        EXPECT_EQ(running->state()->jwt_secret, first_secret);
        running->stop();
    }
}

TEST(Startup, NothingKeepsThePoolAliveAfterTheServerIsGone) {
    // A pool that outlives its server keeps its reaper thread running until
    // the process ends. (ctest runs each test in its own process, so this
    // start is the first of the process, the one a process-wide record keeps.)
    std::weak_ptr<db::DbPool> pool;
    {
        Start s;
        auto running = s.run();
        ASSERT_TRUE(running) << s.status();
        pool = running->state()->pool;
        EXPECT_EQ(test::HttpClient(running->port()).get("/health").status, 200u);
        running->stop();
    }
    EXPECT_TRUE(pool.expired());
}

TEST(Startup, TheServerHandsFreeHeapMemoryBackWhileItRuns) {
    Start s;
    s.config.malloc_trim_period = std::chrono::milliseconds(20);
    const std::uint64_t before = platform::malloc_trims();
    auto running = s.run();
    ASSERT_TRUE(running) << s.status();
    EXPECT_TRUE(test::wait_until([&] { return platform::malloc_trims() >= before + 3; }))
        << platform::malloc_trims() - before;
    // Stopping the server stops the trimming.
    running->stop();
    const std::uint64_t stopped = platform::malloc_trims();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(platform::malloc_trims(), stopped);
}

TEST(Startup, AShortStoredSecretIsReplaced) {
    test::TestDatabase db;
    runtime::cloud_state_set(db.pool(), runtime::keys::kJwtSecret, "short");
    auto secret = app::load_or_create_jwt_secret(db.pool());
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(runtime::cloud_state_get(db.pool(), runtime::keys::kJwtSecret), *secret);
}

// A start signs with the stored secret only when it has 32 characters or
// more; a shorter one (an empty one too) is replaced, and the new one kept
// for the next start.
TEST(Startup, AStoredSecretIsUsedFromThirtyTwoCharacters) {
    struct Case {
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {"", false},
        {std::string(31, 'k'), false},
        {std::string(32, 'k'), true},
        {std::string(33, 'k'), true},
    };
    // The row itself: the getter reads an empty value as none.
    const auto stored = [](db::DbPool& pool) {
        auto v = pool.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?",
                                             runtime::keys::kJwtSecret);
        EXPECT_TRUE(v.has_value());
        return v && *v ? **v : std::string("<no row>");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.size());
        TempDir data;
        {
            Start s(data.path());
            auto running = s.run();
            ASSERT_TRUE(running) << s.status();
            runtime::cloud_state_set(*running->state()->pool, runtime::keys::kJwtSecret, c.stored);
            ASSERT_EQ(stored(*running->state()->pool), c.stored);
            running->stop();
            running->state()->pool->close();
        }
        Start s(data.path());
        log::Capture capture;
        auto running = s.run();
        ASSERT_TRUE(running) << s.status();
        const std::string& in_use = running->state()->jwt_secret;
        if (c.kept) {
            EXPECT_EQ(in_use, c.stored);
            EXPECT_TRUE(capture.contains("Loaded existing JWT secret from DB"));
        } else {
            EXPECT_EQ(in_use.size(), 64u);
            EXPECT_EQ(in_use.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_TRUE(capture.contains("Generated and persisted new JWT secret"));
        }
        EXPECT_EQ(stored(*running->state()->pool), in_use);
        running->stop();
    }
}

TEST(Startup, AnUnreadableSecretStopsTheStartInsteadOfSigningWithAnUnsavedOne) {
    test::TestDatabase db;
    ASSERT_TRUE(db.pool().execute("DROP TABLE cloud_sync_state"));
    auto secret = app::load_or_create_jwt_secret(db.pool());
    ASSERT_FALSE(secret);
    EXPECT_TRUE(secret.error().starts_with("Could not read the token signing secret: "));
}

TEST(Startup, PortTakenFiveTimesGivesUpWithTheReason) {
    boost::asio::io_context io;
    auto holder = http::try_bind(io, "127.0.0.1", 0);
    ASSERT_TRUE(holder);
    // A second listener on the same port must fail; SO_REUSEADDR allows only
    // sockets in TIME_WAIT.
    Start s;
    s.config.port = holder->local_endpoint().port();
    log::Capture capture;
    EXPECT_FALSE(s.run());
    const std::string port = std::to_string(s.config.port);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_TRUE(capture.contains("port " + port + " not available (attempt " + std::to_string(attempt) +
                                     "/5): Address already in use (os error 98)"));
    }
    const std::string text = "Could not start the local server on port " + port +
                             " (Address already in use (os error 98)). Another copy of the app may still be running "
                             "— close it and open this one again.";
    EXPECT_TRUE(capture.contains(text));
    EXPECT_EQ(s.status(), R"({"status":"Error","message":")" + text + R"("})");
    // The shared state stays with the shell: desktop commands keep working.
    ASSERT_TRUE(s.shell->state<runtime::AppState>());
    EXPECT_TRUE(s.shell->state<runtime::AppState>()->pool->query_scalar<std::int64_t>("SELECT 1"));
    EXPECT_FALSE(s.shell->state<app::RunningServer>());
}

TEST(Startup, ABadCloudOverrideStopsBeforeSharingState) {
    Start s;
    s.config.cloud_url_override = "   ";
    EXPECT_FALSE(s.run());
    EXPECT_NE(s.status().find("PLIVON_CLOUD_API_URL is set but blank"), std::string::npos);
    EXPECT_FALSE(s.shell->state<runtime::AppState>());

    Start t;
    t.config.cloud_url_override = std::string("https://\xFF");
    EXPECT_FALSE(t.run());
    EXPECT_NE(t.status().find("PLIVON_CLOUD_API_URL is set but unreadable ("), std::string::npos);
}

TEST(Startup, AFileThatIsNotADatabaseFailsTheStart) {
    TempDir data;
    std::ofstream(data / "plivon.db") << std::string(4096, 'x');
    Start s(data.path());
    log::Capture capture;
    EXPECT_FALSE(s.run());
    EXPECT_TRUE(capture.contains("Failed to initialize SQLite: "));
    const std::string status = s.status();
    EXPECT_NE(status.find(R"({"status":"Error","message":"error returned from database: (code: 26))"),
              std::string::npos)
        << status;
}

// Each hook the areas are handed, and how a build would leave it out.
struct UnsetHook {
    std::string_view name;
    void (*clear)(runtime::AreaHooks&);
};
constexpr UnsetHook kUnsetHooks[] = {
    {"bill_sums_refresh", [](runtime::AreaHooks& h) { h.bill_sums_refresh = nullptr; }},
    {"coupon_release", [](runtime::AreaHooks& h) { h.coupon_release = nullptr; }},
    {"kot_sent_mark", [](runtime::AreaHooks& h) { h.kot_sent_mark = nullptr; }},
    {"kot_renderer", [](runtime::AreaHooks& h) { h.kot_renderer = nullptr; }},
    {"sync_wake", [](runtime::AreaHooks& h) { h.sync_wake = nullptr; }},
};

TEST(Startup, AHookLeftUnsetStopsTheStartNamingIt) {
    for (const UnsetHook& hook : kUnsetHooks) {
        SCOPED_TRACE(std::string(hook.name));
        Start s;
        s.config.adjust_hooks = hook.clear;
        log::Capture capture;
        EXPECT_FALSE(s.run());
        const std::string expected = "Start-up check failed: hooks left unset: " + std::string(hook.name);
        EXPECT_EQ(s.status(), R"({"status":"Error","message":")" + expected + R"("})");
        EXPECT_TRUE(capture.contains(expected));
        // Refused before the data folder is touched or the state shared.
        EXPECT_FALSE(std::filesystem::exists(*s.config.data_dir));
        EXPECT_FALSE(s.shell->state<runtime::AppState>());
    }
    // Every unset hook is named at once, and the in-process test server
    // refuses alike.
    test::TestServer::Options options;
    // The pool's nested-borrow check is process-wide and off in this
    // executable's other tests; the refused start leaves it as it was.
    options.nested_borrow_check = db::nested_borrow_check();
    options.adjust_hooks = [](runtime::AreaHooks& h) {
        h.coupon_release = nullptr;
        h.sync_wake = nullptr;
    };
    try {
        test::TestServer server(options);
        ADD_FAILURE() << "the server started with two hooks unset";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("hooks left unset: coupon_release, sync_wake\""), std::string::npos)
            << e.what();
    }
}

TEST(Startup, TheStartedServerHoldsEveryHook) {
    Start s;
    auto running = s.run();
    ASSERT_TRUE(running) << s.status();
    EXPECT_TRUE(runtime::unset_hooks(running->state()->hooks()).empty());
    running->stop();
}

TEST(Startup, DeviceLogRowsQueuedBeforeTheStopAreInTheDatabaseAfterIt) {
    Start s;
    auto running = s.run();
    ASSERT_TRUE(running) << s.status();
    // The first server of the process is the device log's sink.
    ASSERT_EQ(telemetry::device_log_sink_pool(), running->state()->pool);
    constexpr int kRows = 300;
    for (int i = 0; i < kRows; ++i) {
        telemetry::submit_device_log_rows({telemetry::DeviceLogRow{"queued before the stop " + std::to_string(i), "t",
                                                                   1, telemetry::DeviceLogLevel::warn}});
    }
    // Stopped and closed at once, as the program does at its end: no wait
    // for the writer in between.
    running->stop();
    // The stop ended the writer's thread and joined it (its entry in /proc
    // can outlast the join by a moment).
    EXPECT_TRUE(
        test::wait_until([] { return !test::thread_named(telemetry::kWriterThreadName); }, std::chrono::seconds(10)));
    running->state()->pool->close();
    running.reset();
    auto pool = db::init_pool(*s.config.data_dir);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ((*pool)
                  ->query_scalar<std::int64_t>(
                      "SELECT COUNT(*) FROM device_log_queue WHERE message LIKE 'queued before the stop %'")
                  .value(),
              kRows);
    (*pool)->close();
}

// A database closed under the running program (a restore, a reset) gets
// what the exit would record before it closes, once, and nothing fails on
// the closed pool.
TEST(Startup, TheStepBeforeTheDatabaseClosesWritesIntoItOnce) {
    Start s;
    int steps = 0;
    s.config.before_database_close = [&steps](platform::Shell& shell) {
        ++steps;
        auth::app_close_logout_hook()(shell);
    };
    auto running = s.run();
    ASSERT_TRUE(running) << s.status();
    auto& pool = *running->state()->pool;
    ASSERT_TRUE(
        pool.execute("INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, "
                     "business_date, created_at) VALUES ('e-1', 'biz-1', 'out-1', 's-1', 'login', "
                     "'2025-03-01', '2025-03-01T09:00:00.000Z')"));
    running->stop();
    log::Capture capture;
    pool.close();
    pool.close();
    EXPECT_EQ(steps, 1);
    for (const auto& line : capture.lines()) EXPECT_NE(line.level, log::Level::error) << line.message;
    running.reset();
    auto reopened = db::init_pool(*s.config.data_dir);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*reopened)
                  ->query_one<std::string>("SELECT staff_id || ':' || event_type || '/' || reason FROM "
                                           "staff_login_events ORDER BY rowid DESC LIMIT 1")
                  .value(),
              "s-1:logout/app_close");
    (*reopened)->close();
}

TEST(Startup, StatusMessagesAreEscaped) {
    EXPECT_EQ(app::StartupStatus::error("a \"b\"\\\nc").to_json(), R"({"status":"Error","message":"a \"b\"\\\nc"})");
}

TEST(Startup, UpgradeMarkerOnlyInCloudModeAndOncePerVersion) {
    test::TestDatabase db;
    ASSERT_TRUE(db.pool().execute("INSERT INTO organizations (id, name) VALUES ('g', 'G')"));
    ASSERT_TRUE(db.pool().execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('b', 'g', 'B', 'r')"));
    ASSERT_TRUE(db.pool().execute(
        "INSERT INTO outlets (id, business_id, name, updated_at) VALUES ('o', 'b', 'O', '2026-01-01')"));
    runtime::AppState state;
    state.pool = db.shared();
    auto outlet_time = [&] { return db.pool().query_scalar<std::string>("SELECT updated_at FROM outlets").value(); };
    auto cursor = [&] {
        return db.pool()
            .query_scalar<std::string>("SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'outlets'")
            .value();
    };
    for (const char* mode : {"local", "Cloud"}) {
        state.set_app_mode(std::string(mode));
        app::mark_outlets_for_refresh(state, "1.2.3");
        EXPECT_EQ(outlet_time(), "2026-01-01") << mode;
    }
    ASSERT_TRUE(
        db.pool().execute("UPDATE entity_sync_state SET last_synced_at = '2026-05-05' WHERE entity_type = 'outlets'"));
    state.set_app_mode(std::string("cloud"));
    log::Capture capture;
    app::mark_outlets_for_refresh(state, "1.2.3");
    EXPECT_EQ(outlet_time(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(cursor(), "1970-01-01T00:00:00Z");
    auto conn = db.conn();
    EXPECT_EQ(runtime::app_setting_get(*conn, runtime::keys::kOutletsRefreshedForVersion).value(), "1.2.3");
    ASSERT_TRUE(db.pool().execute("UPDATE outlets SET updated_at = '2026-06-06'"));
    app::mark_outlets_for_refresh(state, "1.2.3");
    EXPECT_EQ(outlet_time(), "2026-06-06");
    EXPECT_EQ(capture.count("New app version: outlets will be refreshed from the cloud on the first sync"), 1u);
}

// --- panic-file drain -----------------------------------------------------

struct DrainFixture : ::testing::Test {
    TempDir appdata;
    test::ScopedEnv env{"APPDATA", appdata.path().c_str()};
    test::TestDatabase db;
    std::filesystem::path folder = platform::log_dir();

    void SetUp() override {
        std::filesystem::create_directories(folder);
        telemetry::device_log_queue_len = -1;
    }
    void write_pending(const std::string& text) {
        std::ofstream(folder / "panic-pending.txt", std::ios::binary) << text;
    }
    std::vector<std::string> messages() {
        return db.pool().query_all<std::string>("SELECT message FROM device_log_queue ORDER BY id").value();
    }
};

TEST_F(DrainFixture, NothingToDrain) {
    log::Capture capture;
    telemetry::drain_panic_files(db.pool());
    EXPECT_TRUE(capture.lines().empty());
    write_pending("");
    telemetry::drain_panic_files(db.pool());
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "panic-pending.txt"));
    EXPECT_FALSE(capture.contains("crash report"));
}

TEST_F(DrainFixture, ReportsAreUnescapedAndQueuedOnce) {
    write_pending(
        "2026-01-01T00:00:00.000Z\tfirst\\nsecond \\t tab \\\\n\n"
        "no tab here\n"
        "2026-01-01T00:00:01.000Z\t   \n"
        "\n"
        "2026-01-01T00:00:02.000Z\tcr\\rend\r\n");
    log::Capture capture;
    telemetry::drain_panic_files(db.pool());
    const auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "first\nsecond \\t tab \\n");
    EXPECT_EQ(got[1], "cr\rend");
    EXPECT_TRUE(capture.contains("queued 2 crash report(s) from the previous run"));
    EXPECT_EQ(db.pool().query_scalar<std::string>("SELECT level FROM device_log_queue LIMIT 1").value(), "panic");
    EXPECT_EQ(db.pool().query_scalar<std::string>("SELECT logged_at FROM device_log_queue LIMIT 1").value(),
              "2026-01-01T00:00:00.000Z");
    EXPECT_FALSE(std::filesystem::exists(folder / "panic-pending.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "panic-pending.processing"));
    telemetry::drain_panic_files(db.pool());
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(DrainFixture, LimitsAndLeftovers) {
    std::string many;
    for (int i = 0; i < 600; ++i) many += "t\tm" + std::to_string(i) + "\n\n";
    write_pending(many);
    std::ofstream(folder / "panic-pending.processing") << "t\talready read\n";
    log::Capture capture;
    telemetry::drain_panic_files(db.pool());
    EXPECT_TRUE(capture.contains("discarding a partially-processed panic file at "));
    const auto got = messages();
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.back(), "m499");

    write_pending(std::string(1048577, 'x'));
    telemetry::drain_panic_files(db.pool());
    EXPECT_TRUE(capture.contains("panic file is 1048577 bytes, over the 1048576 byte limit — discarding it unread"));
    EXPECT_FALSE(std::filesystem::exists(folder / "panic-pending.processing"));

    write_pending("t\tbad \xFF utf8\n");
    telemetry::drain_panic_files(db.pool());
    EXPECT_TRUE(capture.contains("could not read the panic file: "));
    EXPECT_EQ(messages().size(), 500u);
}

TEST_F(DrainFixture, AppendedPanicsComeBackAtTheNextStart) {
    // In this process another test may have set the device-log folder,
    // which the panic file follows.
    const auto written = telemetry::panic_folder().value_or(folder) / "panic-pending.txt";
    std::filesystem::remove(written);
    telemetry::append_panic_file("line one\nline two with \\n and phone 98765 43210");
    telemetry::append_panic_file(std::string(10000, 'z'));
    if (written != folder / "panic-pending.txt") std::filesystem::rename(written, folder / "panic-pending.txt");
    telemetry::drain_panic_files(db.pool());
    const auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "line one\nline two with \\n and phone [redacted]");
    EXPECT_EQ(got[1], std::string(4082, 'z') + "\xE2\x80\xA6[truncated]");
}

TEST_F(DrainFixture, AFullPanicFileDropsNewLines) {
    const auto target = telemetry::panic_folder().value_or(folder) / "panic-pending.txt";
    std::ofstream(target, std::ios::binary | std::ios::trunc) << std::string(1048570, 'x');
    telemetry::append_panic_file("one more");
    EXPECT_EQ(std::filesystem::file_size(target), 1048570u);
    std::filesystem::remove(target);
}

TEST(DeviceLogQueue, TheRingKeepsTheNewest2000Rows) {
    test::TestDatabase db;
    ASSERT_TRUE(db.pool().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2200) "
        "INSERT INTO device_log_queue (logged_at, level, message, count) SELECT 't', 'info', 'm' || i, 1 FROM n"));
    ASSERT_EQ(telemetry::count_device_log_queue(db.pool()).value(), 2200);
    const auto evicted_before = telemetry::device_log_evicted.load();
    telemetry::DeviceLogRow row{"newest", "t", 1, telemetry::DeviceLogLevel::warn};
    ASSERT_TRUE(telemetry::enqueue_device_log(db.pool(), row));
    EXPECT_EQ(db.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value(), 2000);
    EXPECT_EQ(telemetry::device_log_queue_len.load(), 2000);
    EXPECT_EQ(telemetry::device_log_evicted.load() - evicted_before, 201);
    EXPECT_EQ(
        db.pool().query_scalar<std::string>("SELECT level FROM device_log_queue ORDER BY id DESC LIMIT 1").value(),
        "warn");
    ASSERT_TRUE(telemetry::enqueue_device_log(db.pool(), row));
    EXPECT_EQ(db.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value(), 2001);
}

// --- the program itself ---------------------------------------------------

std::filesystem::path server_binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plivon-server";
}

pid_t start_headless_server(const TempDir& appdata, const char* listen = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("APPDATA", appdata.path().c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        unsetenv("PLIVON_CLOUD_API_URL");
        unsetenv("PLIVON_ENV");
        if (listen != nullptr) {
            setenv("PLIVON_LISTEN", listen, 1);
        } else {
            unsetenv("PLIVON_LISTEN");
        }
        const std::string bin = server_binary().string();
        execl(bin.c_str(), bin.c_str(), "--headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// One test holds the production port for both runs, so the two never race.
TEST(Program, HeadlessServesStopsCleanlyAndFailsVisiblyWhenThePortIsTaken) {
    {
        boost::asio::io_context io;
        if (!http::try_bind(io, "0.0.0.0", 9388)) GTEST_SKIP() << "port 9388 is in use on this machine";
    }
    TempDir appdata;
    const pid_t pid = start_headless_server(appdata);
    ASSERT_GE(pid, 0);
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        try {
            up = test::HttpClient(9388).get("/health").status == 200;
        } catch (const std::exception&) {
            up = false;  // not listening yet: try again
        }
    }
    EXPECT_TRUE(up);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_file(appdata.path() / "Plivon Server" / "logs" / "plivon.log");
    EXPECT_NE(log.find("Server listening on 0.0.0.0:9388"), std::string::npos) << log;
    EXPECT_NE(log.find("Startup ready in "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(appdata.path() / std::string(platform::kAppIdentifier) / "plivon.db"));

    // Headless, a start that cannot bind its port ends the process with a
    // failure status once the five attempts are spent.
    boost::asio::io_context io;
    auto holder = http::try_bind(io, "0.0.0.0", 9388);
    ASSERT_TRUE(holder);
    TempDir second;
    const pid_t failing = start_headless_server(second);
    ASSERT_GE(failing, 0);
    int failed_status = 0;
    waitpid(failing, &failed_status, 0);
    EXPECT_TRUE(WIFEXITED(failed_status));
    EXPECT_EQ(WEXITSTATUS(failed_status), app::kStartupFailedExitCode);
    const std::string failed_log = read_file(second.path() / "Plivon Server" / "logs" / "plivon.log");
    EXPECT_NE(failed_log.find("Could not start the local server on port 9388"), std::string::npos) << failed_log;
}

// A listen address that cannot be meant stops the start-up before anything
// is opened, rather than listening somewhere else.
TEST(Program, AListenAddressThatCannotBeReadStopsTheStart) {
    for (const char* value :
         {"localhost:19388", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80x", "0.0.0.0:-1", ":19388"}) {
        TempDir appdata;
        const pid_t pid = start_headless_server(appdata, value);
        ASSERT_GE(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << value;
        EXPECT_EQ(WEXITSTATUS(status), app::kStartupFailedExitCode) << value;
        const std::string log = read_file(appdata.path() / "Plivon Server" / "logs" / "plivon.log");
        EXPECT_NE(log.find("PLIVON_LISTEN must be ADDRESS:PORT"), std::string::npos) << value << ": " << log;
        EXPECT_FALSE(std::filesystem::exists(appdata.path() / std::string(platform::kAppIdentifier) / "plivon.db"))
            << value;
    }
}

}  // namespace
}  // namespace plivon

namespace plivon {
namespace {

TEST(SetupHook, AnEnvironmentProblemStopsBeforeAnyDatabase) {
    platform::set_app_env_setting(std::string("env_override asks for local, which release builds do not offer."));
    TempDir app;
    platform::Shell::Options options;
    options.app_data_dir = app.path();
    options.handle_signals = false;
    platform::Shell shell(options);
    log::Capture capture;
    std::thread startup;
    app::setup_hook(shell, startup);
    EXPECT_FALSE(startup.joinable());
    EXPECT_EQ(app::get_startup_status(shell),
              R"({"status":"Error","message":"env_override asks for local, which release builds do not offer."})");
    EXPECT_TRUE(capture.contains("env_override asks for local"));
    EXPECT_FALSE(shell.state<runtime::AppState>());
}

}  // namespace
}  // namespace plivon

namespace plivon {
namespace {

TEST(Shell, ARestartRequestEndsTheLoopWithTheRestartCodeAfterTheExitEvent) {
    platform::Shell::Options options;
    options.handle_signals = false;
    platform::Shell shell(options);
    std::vector<platform::RunEvent> events;
    std::thread requester;
    const int code = shell.run(
        [&](platform::Shell& s) {
            requester = std::thread([&s] {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                s.request_restart();
            });
        },
        [&](platform::Shell&, platform::RunEvent e) { events.push_back(e); });
    requester.join();
    EXPECT_EQ(code, platform::Shell::kRestartExitCode);
    EXPECT_TRUE(shell.restart_requested());
    EXPECT_EQ(events, (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit}));
}

// A stop asked for first (a signal, the window closed) wins over a restart
// asked for afterwards by work that finished during the shutdown: the
// program ends and does not start again.
TEST(Shell, ARestartAskedForAfterAStopDoesNotRestart) {
    platform::Shell::Options options;
    options.handle_signals = false;
    platform::Shell shell(options);
    const int code = shell.run(
        [](platform::Shell& s) {
            s.request_exit(0);
            s.request_restart();
        },
        nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(shell.restart_requested());
}

TEST(Shell, ManagedStateKeepsTheFirstValue) {
    platform::Shell::Options options;
    options.handle_signals = false;
    platform::Shell shell(options);
    EXPECT_FALSE(shell.state<int>());
    EXPECT_TRUE(shell.manage(std::make_shared<int>(1)));
    EXPECT_FALSE(shell.manage(std::make_shared<int>(2)));
    EXPECT_EQ(*shell.state<int>(), 1);
}

}  // namespace
}  // namespace plivon

#include "access/permissions.hpp"

namespace plivon {
namespace {

TEST(Startup, BuiltInTemplatesAreMergedAndTheCacheLoadedBeforeServing) {
    TempDir data;
    {
        Start s(data.path());
        auto running = s.run();
        ASSERT_TRUE(running);
        auto& pool = *running->state()->pool;
        ASSERT_TRUE(pool.execute("INSERT INTO organizations (id, name) VALUES ('g', 'G')"));
        ASSERT_TRUE(pool.execute(
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('b', 'g', 'B', 'r')"));
        ASSERT_TRUE(
            pool.execute("INSERT INTO roles (id, business_id, name, slug, permissions, updated_at) VALUES "
                         "('r1', 'b', 'Cashier', 'cashier', NULL, '2020-01-01'), "
                         "('r2', 'b', 'Barista', 'barista', '[\"orders:view\"]', '2020-01-01')"));
        running->stop();
        running->state()->pool->close();
    }
    Start s(data.path());
    auto running = s.run();
    ASSERT_TRUE(running);
    auto& pool = *running->state()->pool;
    auto cashier = pool.query_scalar<std::string>("SELECT permissions FROM roles WHERE id = 'r1'").value();
    std::set<std::string> merged;
    for (const auto& p : nlohmann::json::parse(cashier)) merged.insert(p.get<std::string>());
    const auto tmpl = access::cashier_permissions();
    EXPECT_EQ(merged, std::set<std::string>(tmpl.begin(), tmpl.end()));
    EXPECT_EQ(pool.query_scalar<std::string>("SELECT permissions FROM roles WHERE id = 'r2'").value(),
              R"(["orders:view"])");
    EXPECT_EQ(pool.query_scalar<std::string>("SELECT updated_at FROM roles WHERE id = 'r1'").value(), "2020-01-01");
    const auto cache = running->state()->role_perms_snapshot();
    ASSERT_TRUE(cache.contains({"b", "cashier"}));
    EXPECT_EQ(cache.at({"b", "cashier"}).size(), merged.size());
    EXPECT_EQ(cache.at({"b", "barista"}).size(), 1u);
}

}  // namespace
}  // namespace plivon

namespace plivon {
namespace {

std::string unsigned_token(const std::string& payload) {
    return base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base::base64url_encode(payload) + ".sig";
}

TEST(Startup, APairedDeviceGetsItsBusinessFilledIn) {
    TempDir data;
    struct Case {
        bool secret;
        std::string token;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true, unsigned_token(R"({"typ":"device","business_id":"biz-from-token"})"), "biz-from-token"},
        // An owner's sign-in token: the selected outlet's business.
        {true, unsigned_token(R"({"sub":"u","business_id":"other"})"), "b"},
        // Without a device secret nothing is read or written.
        {false, unsigned_token(R"({"typ":"device","business_id":"biz-from-token"})"), std::nullopt},
    };
    for (const auto& c : cases) {
        test::TestDatabase seed;
        auto& pool = seed.pool();
        ASSERT_TRUE(pool.execute("INSERT INTO organizations (id, name) VALUES ('g', 'G')"));
        ASSERT_TRUE(pool.execute(
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('b', 'g', 'B', 'r')"));
        ASSERT_TRUE(pool.execute("INSERT INTO outlets (id, business_id, name) VALUES ('o', 'b', 'O')"));
        runtime::cloud_state_set(pool, runtime::keys::kDeviceId, "dev-1");
        if (c.secret) runtime::cloud_state_set(pool, runtime::keys::kDeviceSecret, std::string(64, 'a'));
        runtime::cloud_state_set(pool, runtime::keys::kCloudAuthToken, c.token);
        runtime::cloud_state_set(pool, runtime::keys::kSelectedOutletId, "o");
        (void)pool.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        pool.close();
        Start s(seed.dir().path());
        auto running = s.run();
        ASSERT_TRUE(running);
        EXPECT_EQ(runtime::cloud_state_get(*running->state()->pool, runtime::keys::kDeviceBusinessId), c.expected);
        running->stop();
        running->state()->pool->close();
    }
}

}  // namespace
}  // namespace plivon
