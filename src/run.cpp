#include "run.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_env.hpp"
#include "logging.hpp"
#include "panic.hpp"
#include "startup.hpp"

namespace plivon {
namespace {

std::mutex g_log_file_mutex;
std::optional<std::filesystem::path> g_log_file;

bool holds_index_html(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::filesystem::path log_dir() {
    std::filesystem::path base;
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
        base = appdata;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return env_scoped_path(base / "Plivon Server" / "logs", current_app_env());
}

std::optional<std::filesystem::path> active_log_file() {
    std::lock_guard lock(g_log_file_mutex);
    return g_log_file;
}

void set_active_log_file(std::filesystem::path path) {
    std::lock_guard lock(g_log_file_mutex);
    if (!g_log_file) g_log_file = std::move(path);
}

std::optional<std::filesystem::path> resolve_admin_assets_dir(const std::optional<std::filesystem::path>& resource_dir) {
    if (resource_dir) {
        for (const auto& candidate : {*resource_dir / "_up_" / "_up_" / "admin-dashboard" / "dist-local",
                                      *resource_dir / "admin-dashboard" / "dist-local"}) {
            if (holds_index_html(candidate)) return candidate;
        }
    }
    const std::filesystem::path dev = std::filesystem::path(PLIVON_SOURCE_DIR) / ".." / ".." / "admin-dashboard" / "dist-local";
    if (holds_index_html(dev)) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(dev, ec);
        return ec ? dev : canonical;
    }
    return std::nullopt;
}

std::optional<std::string> init_logging() {
    log::Options options = log::options_from_environment();
    const std::filesystem::path folder = log_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / "plivon.log";
    set_active_log_file(file);
    options.file = file;
    if (auto problem = log::install(std::move(options))) return problem;
    return std::nullopt;
}

int run(int argc, char** argv) {
    bool headless = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--headless") headless = true;
    }
    (void)headless;  // the desktop window is not part of this build

    // Block the exit signals before any thread starts, so only the main
    // thread's sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::optional<std::filesystem::path> app_folder = app_data_folder();
    set_app_env_setting(AppEnvironment::production);

    if (auto fatal = init_logging()) {
        std::fprintf(stderr, "%s\n", fatal->c_str());
        return 101;
    }
    install_panic_hook();

    StartupConfig config;
    config.data_dir = env_scoped_path(app_folder.value_or(std::filesystem::current_path()), current_app_env());
    if (const char* url = std::getenv("PLIVON_CLOUD_API_URL")) config.cloud_url_override = url;

    std::unique_ptr<RunningServer> server;
    std::thread startup([&] {
        run_guarded("plivon-startup", [&] {
            auto started = startup_routine(config);
            if (started) server = std::move(*started);
        });
    });
    pthread_setname_np(startup.native_handle(), "plivon-startup");

    int signal = 0;
    sigwait(&signals, &signal);
    log::info(log::kRootTarget, "Exit requested (signal {})", signal);
    startup.join();
    if (server) server->stop();
    log::shutdown();
    return 0;
}

}  // namespace plivon
