#include "startup.hpp"

#include <thread>

#include "cloud_api_url.hpp"
#include "logging.hpp"
#include "run.hpp"
#include "server/build_router.hpp"

namespace plivon {
namespace {
constexpr std::string_view kTarget = log::kRootTarget;
}

RunningServer::RunningServer(server::AppStatePtr state, std::shared_ptr<server::Router> router,
                             std::unique_ptr<server::HttpServer> http)
    : state_(std::move(state)), router_(std::move(router)), http_(std::move(http)) {}

RunningServer::~RunningServer() { stop(); }

void RunningServer::stop() {
    if (http_) http_->stop();
}

std::expected<std::unique_ptr<RunningServer>, std::string> startup_routine(const StartupConfig& config) {
    const auto started = std::chrono::steady_clock::now();

    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);

    auto state = std::make_shared<server::AppState>();
    state->data_dir = config.data_dir;
    state->images_dir = config.data_dir / "images";

    state->admin_dir = resolve_admin_assets_dir(config.resource_dir);
    if (state->admin_dir) {
        log::info(kTarget, "Admin panel assets: {}", state->admin_dir->string());
    } else {
        log::warn(kTarget,
                  "Admin panel assets not found — /admin will return 404. Run `npm run build:local` in "
                  "admin-dashboard/ to enable.");
    }

    auto cloud_url = resolve_cloud_api_url(config.cloud_url_override, config.env);
    if (!cloud_url) {
        log::error(kTarget, "{}", cloud_url.error());
        return std::unexpected(cloud_url.error());
    }
    state->cloud_api_url = *cloud_url;

    auto router = server::build_router(state);
    server::HttpServer::Options options;
    options.io_threads = config.io_threads;
    auto http = std::make_unique<server::HttpServer>(router, options);

    std::string last_error;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    for (int attempt = 1; attempt <= config.bind_attempts; ++attempt) {
        auto bound = server::try_bind(http->io_context(), config.listen_address, config.port);
        if (bound) {
            acceptor.emplace(std::move(*bound));
            break;
        }
        last_error = bound.error();
        log::warn(kTarget, "port {} not available (attempt {}/{}): {}", config.port, attempt, config.bind_attempts,
                  last_error);
        if (attempt < config.bind_attempts) std::this_thread::sleep_for(config.bind_pause);
    }
    if (!acceptor) {
        std::string text = "Could not start the local server on port " + std::to_string(config.port) + " (" +
                           last_error +
                           "). Another copy of the app may still be running — close it and open this one again.";
        log::error(kTarget, "{}", text);
        return std::unexpected(std::move(text));
    }
    log::info(kTarget, "Server listening on {}:{}", config.listen_address, acceptor->local_endpoint().port());
    http->serve(std::move(*acceptor));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kTarget, "Startup ready in {} ms", elapsed);
    return std::make_unique<RunningServer>(std::move(state), std::move(router), std::move(http));
}

}  // namespace plivon
