#pragma once
// The real server, started in-process through the start-up routine on an
// ephemeral loopback port with a temporary data folder.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "db/pool.hpp"
#include "platform/memory.hpp"
#include "platform/shell.hpp"
#include "runtime/hooks.hpp"
#include "runtime/tasks.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {

class TestServer {
public:
    struct Options {
        std::optional<std::string> cloud_url;  // e.g. the fake cloud's address
        std::size_t io_threads = 2;
        std::size_t max_connections = 0;  // 0: derived from the descriptor limit
        // The database pool's sizes (a benchmark compares page caches).
        db::PoolOptions pool;
        // Reuse a data folder (a restart); none: a fresh temporary one.
        std::optional<std::filesystem::path> data_dir;
        // Refuse a second pooled connection to a thread that holds one: on by
        // default, so every test through the server checks the pool rule.
        bool nested_borrow_check = true;
        // Refuse, on every thread but the test's own, a write statement on a
        // pooled reader connection (writes go through the writer): on by
        // default, so every route, task and cloud reply the tests reach is
        // held to the rule. The test's own thread seeds rows as it likes.
        bool reader_write_check = true;
        std::chrono::milliseconds malloc_trim_period = platform::kMallocTrimPeriod;
        std::chrono::milliseconds task_stop_grace = runtime::kTaskStopGrace;
        // The sync worker stays off unless a test asks for it: it would
        // push the outbox that other tests look at.
        bool sync_worker = false;
        std::chrono::milliseconds sync_interval{120'000};
        // The mDNS announcement: off, so that no test announces itself
        // through the machine's own responder (and so on its network).
        bool announce = false;
        // The WebSocket link to the cloud: off unless a test asks for it (with
        // the fake cloud's address), so no test reaches for another host.
        bool cloud_link = false;
        std::chrono::milliseconds cloud_link_second{1000};
        // Stands a hook in for the real one (a counter, say) before the
        // start-up checks that every hook is set.
        std::function<void(runtime::AreaHooks&)> adjust_hooks;
    };

    TestServer();
    explicit TestServer(const Options& options);
    ~TestServer();

    std::uint16_t port() const { return running_->port(); }
    const ::plivon::http::HttpServer& http() const { return running_->http(); }
    const runtime::AppStatePtr& state() const { return running_->state(); }
    base::Clock& clock() const { return running_->state()->clock; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    db::DbPool& pool() const { return *running_->state()->pool; }
    platform::Shell& shell() { return *shell_; }
    HttpClient client() const { return HttpClient(port()); }
    const app::RunningServer& running() const { return *running_; }
    // Stops serving, then the background tasks; the pool closes when the
    // server goes.
    void stop() { running_->stop(); }

private:
    TempDir dir_;
    std::filesystem::path data_dir_;
    std::unique_ptr<platform::Shell> shell_;
    std::shared_ptr<app::RunningServer> running_;
};

}  // namespace plivon::test
