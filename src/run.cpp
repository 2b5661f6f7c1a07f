/*
 * Takes the process from its first signal mask to its exit code. run() settles the environment and
 * logging, then hands control to the shell, which calls back into setup_hook on the way up and
 * exit_handler on the way down. The slow part of start-up goes to a thread of its own, which
 * shares the shell with the main thread and is joined before the server is stopped. The log path
 * and the list of exit hooks are process-wide state.
 */
#include "run.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_env.hpp"
#include "logging.hpp"
#include "panic.hpp"
#include "server/handlers/staff_login_events.hpp"
#include "startup.hpp"
#include "startup_status.hpp"

namespace plivon {
namespace {

std::mutex g_log_file_mutex;
std::optional<std::filesystem::path> g_log_file;

bool holds_index_html(const std::filesystem::path& folder) {
    // With the error_code overload, a missing or unreadable folder gives false instead of an
    // exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::filesystem::path log_dir() {
    std::filesystem::path base;
    // An APPDATA that is set but empty counts as unset; otherwise the logs would land in a path
    // relative to the working directory.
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
    // The first path wins and later calls change nothing, so readers never see the log file move.
    if (!g_log_file) g_log_file = std::move(path);
}

std::optional<std::filesystem::path> resolve_admin_assets_dir(const std::optional<std::filesystem::path>& resource_dir) {
    if (resource_dir) {
        // Order matters: the first folder with an index.html is taken, and the source tree below
        // is tried only when neither of these has one.
        for (const auto& candidate : {*resource_dir / "_up_" / "_up_" / "admin-dashboard" / "dist-local",
                                      *resource_dir / "admin-dashboard" / "dist-local"}) {
            if (holds_index_html(candidate)) return candidate;
        }
    }
    const std::filesystem::path dev = std::filesystem::path(PLIVON_SOURCE_DIR) / ".." / ".." / "admin-dashboard" / "dist-local";
    if (holds_index_html(dev)) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(dev, ec);
        // canonical() removes the ".." steps; if it fails, the unresolved path still works.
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

void setup_hook(platform::Shell& shell, std::thread& startup_thread) {
    const auto started = std::chrono::steady_clock::now();
    shell.manage(std::make_shared<StartupStatusSlot>());
    const AppEnvSetting setting = app_env_setting(shell.app_data_dir());
    // The main window: this build runs headless, so there is none to create.
    if (const auto* problem = std::get_if<std::string>(&setting)) {
        log::error(log::kRootTarget, "{}", *problem);
        record_startup_error(shell, *problem);
        // No thread is started here, so startup_thread stays unjoinable and run() skips the join.
        return;
    }
    const AppEnvironment env = std::get<AppEnvironment>(setting);
    if (env != AppEnvironment::production) {
        log::warn(log::kRootTarget, "Running against {}: it has its own data folder", env_name(env));
    }
    StartupConfig config;
    config.env = env;
    config.started = started;
    if (const char* url = std::getenv("PLIVON_CLOUD_API_URL")) config.cloud_url_override = url;
    // config is copied because this function returns while the thread still runs; shell can be a
    // reference because run() joins the thread before its shell is destroyed.
    startup_thread = std::thread([&shell, config] {
        run_guarded("plivon-startup", [&] { startup_routine(shell, config); });
    });
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(startup_thread.native_handle(), "plivon-startup");
}

namespace {

void exit_handler(platform::Shell& shell, platform::RunEvent event) {
    if (event != platform::RunEvent::exit) return;
    // Without an AppState in the shell there is nothing for the hooks to act on, so they are
    // skipped.
    if (!shell.state<server::AppState>()) return;
    for (const auto& hook : exit_hooks()) hook(shell);
}

}  // namespace

std::vector<std::function<void(platform::Shell&)>>& exit_hooks() {
    static std::vector<std::function<void(platform::Shell&)>> hooks;
    return hooks;
}

int run(int argc, char** argv) {
    // Block the exit signals before any thread starts, so only the shell's
    // signal waiter receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The environment decides the log folder, so it comes first.
    (void)app_env_setting(app_data_folder());

    if (auto fatal = init_logging()) {
        std::fprintf(stderr, "%s\n", fatal->c_str());
        return 101;
    }
    install_panic_hook();

    platform::Shell::Options options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    platform::Shell shell(std::move(options));
    exit_hooks().push_back(server::app_close_logout_hook());
    std::thread startup_thread;
    const int code = shell.run([&](platform::Shell& s) { setup_hook(s, startup_thread); }, exit_handler);
    // Joined before the lookup below, so the start-up thread can no longer change what the shell
    // holds; destroying a joinable std::thread would also end the process.
    if (startup_thread.joinable()) startup_thread.join();
    if (auto running = shell.state<RunningServer>()) running->stop();
    const bool restart = shell.restart_requested();
    log::shutdown();
    if (restart) shell.relaunch();
    return code == platform::Shell::kRestartExitCode ? 0 : code;
}

}  // namespace plivon
