#pragma once
// The start-up routine: opens the database, builds the shared state, binds
// the local API's port, serves it and starts the background tasks. It
// reports to the window only through the start-up status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/app_env.hpp"
#include "platform/mdns.hpp"
#include "platform/memory.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/tasks.hpp"

namespace plivon::app {

struct StartupConfig {
    // None: the data folder of the environment in force.
    std::optional<std::filesystem::path> data_dir;
    platform::AppEnvironment env = platform::AppEnvironment::production;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string listen_address = "0.0.0.0";
    std::uint16_t port = 9388;
    int bind_attempts = 5;
    std::chrono::milliseconds bind_pause{500};
    std::size_t io_threads = 0;
    // Open connections at most; 0: derived from the descriptor limit.
    std::size_t max_connections = 0;
    // The database pool's sizes (its connections and their page caches).
    db::PoolOptions pool;
    // The raw value of PLIVON_CLOUD_API_URL, when set.
    std::optional<std::string> cloud_url_override;
    // How often the heap's free memory is handed back to the system.
    std::chrono::milliseconds malloc_trim_period = platform::kMallocTrimPeriod;
    // How long the shutdown waits for running background tasks.
    std::chrono::milliseconds task_stop_grace = runtime::kTaskStopGrace;
    // The sync worker, and how often it ticks.
    bool sync_worker = true;
    std::chrono::milliseconds sync_interval{120'000};
    // Announce the server over mDNS once it listens.
    bool announce = true;
    // Keep the WebSocket link to the cloud open (and how long one second of
    // its back-off lasts).
    bool cloud_link = true;
    std::chrono::milliseconds cloud_link_second{1000};
    // Run as the database closes under the running program (a restore, a
    // reset), while it still takes writes: what the program's exit records
    // (the app-close logout) is recorded then, in the database it belongs to.
    std::function<void(platform::Shell&)> before_database_close;
    // Changes the hooks the areas are handed (runtime/hooks.hpp) before the
    // start-up checks that each is set; for tests that stand one in.
    std::function<void(runtime::AreaHooks&)> adjust_hooks;
};

// The local server task and the state it serves.
class RunningServer {
public:
    RunningServer(runtime::AppStatePtr state, std::shared_ptr<http::Router> router,
                  std::unique_ptr<http::HttpServer> http,
                  std::chrono::milliseconds malloc_trim_period = platform::kMallocTrimPeriod,
                  std::chrono::milliseconds task_stop_grace = runtime::kTaskStopGrace);
    ~RunningServer();
    const runtime::AppStatePtr& state() const { return state_; }
    std::uint16_t port() const { return http_->port(); }
    const http::HttpServer& http() const { return *http_; }
    // The mDNS announcement (null before the background tasks start).
    const platform::MdnsAdvertisement* mdns() const { return mdns_.get(); }
    // Starts the periodic background tasks (once the server listens) and,
    // when `announce`, the mDNS announcement.
    void start_background_tasks(bool announce = true);
    // Stops serving (requests in progress end first), then the background
    // tasks, waiting up to the grace for running ones (see
    // runtime/tasks.hpp). The pool stays open: whoever closes it does so
    // after this returns.
    void stop();

private:
    runtime::AppStatePtr state_;
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::HttpServer> http_;
    std::chrono::milliseconds malloc_trim_period_;
    std::chrono::milliseconds task_stop_grace_;
    // The mDNS announcement, withdrawn when serving stops.
    std::unique_ptr<platform::MdnsAdvertisement> mdns_;
};

// Runs every start-up step. Registers the shared state (as
// runtime::AppStatePtr) and, once serving, the RunningServer in the shell's
// managed state, and returns the RunningServer; returns null when a step
// stopped the start-up (the start-up status then holds the reason).
std::shared_ptr<RunningServer> startup_routine(platform::Shell& shell, const StartupConfig& config);

// The token signing secret: the stored one, or a new one that is stored
// first. A stored secret that is empty or shorter than 32 characters counts
// as absent; a failed read or write stops the start-up rather than signing
// with a secret that would not survive a restart.
std::expected<std::string, std::string> load_or_create_jwt_secret(db::DbPool& pool);

// In app mode "cloud", after an upgrade: marks every outlet for a fresh pull.
void mark_outlets_for_refresh(runtime::AppState& state, std::string_view version);

}  // namespace plivon::app
