#include "support/test_server.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "app/startup_status.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "platform/app_env.hpp"
#include "platform/shell.hpp"

namespace plivon::test {

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(const Options& options) {
    // A route that borrows a second connection while holding one fails
    // loudly instead of deadlocking the pool under load (on unless a test
    // that holds a connection on purpose turns it off).
    db::set_nested_borrow_check(options.nested_borrow_check);
    // A write statement that lands on a pooled reader instead of the writer
    // fails loudly as well.
    db::set_reader_write_check(options.reader_write_check);
    // The test's own thread seeds its fixtures' rows as it likes; the
    // server's threads (requests, tasks) are held to the rule.
    db::allow_guarded_writes_on_this_thread(true);
    data_dir_ = options.data_dir.value_or(dir_.path());
    platform::Shell::Options shell_options;
    shell_options.app_data_dir = dir_.path();
    shell_options.handle_signals = false;
    shell_ = std::make_unique<platform::Shell>(shell_options);
    shell_->manage(std::make_shared<app::StartupStatusSlot>());
    app::StartupConfig config;
    config.data_dir = data_dir_;
    config.env = platform::AppEnvironment::local;
    config.listen_address = "127.0.0.1";
    config.port = 0;
    config.bind_attempts = 1;
    config.io_threads = options.io_threads;
    config.max_connections = options.max_connections;
    config.pool = options.pool;
    config.cloud_url_override = options.cloud_url;
    config.malloc_trim_period = options.malloc_trim_period;
    config.task_stop_grace = options.task_stop_grace;
    config.sync_worker = options.sync_worker;
    config.sync_interval = options.sync_interval;
    config.announce = options.announce;
    config.cloud_link = options.cloud_link;
    config.cloud_link_second = options.cloud_link_second;
    config.adjust_hooks = options.adjust_hooks;
    running_ = app::startup_routine(*shell_, config);
    if (!running_) throw std::runtime_error("test server did not start: " + app::get_startup_status(*shell_));
    // The backup scheduler's first check writes the day's and the week's
    // backups (and their progress keys) as the server starts; a test that
    // counts rows begins once that is done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto weekly = running_->state()->pool->query_one<std::string>(
            "SELECT value FROM cloud_sync_state WHERE key = 'last_weekly_backup_date'");
        if (weekly && *weekly) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TestServer::~TestServer() {
    if (running_) {
        // Serving and the background tasks end before the pool closes.
        running_->stop();
        running_->state()->pool->close();
    }
    // Tests of the same program that open pools of their own write on them
    // as they like.
    db::set_reader_write_check(false);
}

}  // namespace plivon::test
