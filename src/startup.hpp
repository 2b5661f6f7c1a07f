#pragma once
// The start-up routine: opens the data folder, builds the shared state,
// binds the local API's port and serves it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_env.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"

namespace plivon {

struct StartupConfig {
    std::filesystem::path data_dir;
    AppEnvironment env = AppEnvironment::production;
    std::string listen_address = "0.0.0.0";
    std::uint16_t port = 9388;
    int bind_attempts = 5;
    std::chrono::milliseconds bind_pause{500};
    std::size_t io_threads = 0;
    // The value of PLIVON_CLOUD_API_URL, when set.
    std::optional<std::string> cloud_url_override;
    std::optional<std::filesystem::path> resource_dir;
};

// A started server: its shared state and the serving HTTP transport.
class RunningServer {
public:
    RunningServer(server::AppStatePtr state, std::shared_ptr<server::Router> router,
                  std::unique_ptr<server::HttpServer> http);
    ~RunningServer();
    const server::AppStatePtr& state() const { return state_; }
    std::uint16_t port() const { return http_->port(); }
    void stop();

private:
    server::AppStatePtr state_;
    std::shared_ptr<server::Router> router_;
    std::unique_ptr<server::HttpServer> http_;
};

// Runs the start-up steps. On failure the text is what the start-up status
// reports.
std::expected<std::unique_ptr<RunningServer>, std::string> startup_routine(const StartupConfig& config);

}  // namespace plivon
