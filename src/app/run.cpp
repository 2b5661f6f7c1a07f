#include "app/run.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include "app/command_line.hpp"
#include "app/command_socket.hpp"
#include "app/startup.hpp"
#include "app/startup_status.hpp"
#include "areas/auth/login_events.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "commands/dispatcher.hpp"
#include "platform/app_env.hpp"
#include "platform/descriptors.hpp"
#include "platform/folder_lock.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"
#include "runtime/app_state.hpp"
#include "telemetry/capture.hpp"

namespace plivon::app {

namespace {

// How long a command that restarts the program has, once the restart
// begins, to tell its caller so.
constexpr std::chrono::milliseconds kRestartReplyGrace{2000};

struct ListenAddress {
    std::string address;
    std::uint16_t port = 0;
};

// PLIVON_LISTEN, "ADDRESS:PORT" with a numeric address ("127.0.0.1:19388"):
// where to listen instead of all interfaces on the production port, so a
// second server (a test's, a benchmark's) can run beside the real one.
std::expected<ListenAddress, std::string> parse_listen(std::string_view value) {
    const auto refuse = [&] {
        return std::unexpected(std::string(
            "PLIVON_LISTEN must be ADDRESS:PORT with a numeric address and a port from 1 to 65535; refusing to "
            "start on an address that was not meant."));
    };
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    std::string_view host = value.substr(0, colon);
    const std::string_view port_text = value.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return refuse();
    boost::system::error_code bad;
    const auto address = boost::asio::ip::make_address(std::string(host), bad);
    if (bad) return refuse();
    return ListenAddress{address.to_string(), static_cast<std::uint16_t>(port)};
}

// The way in for `plivon-server call`, when the program carries a
// dispatcher. A socket that cannot be opened leaves the server running
// without it.
void start_command_socket(platform::Shell& shell) {
    auto dispatcher = shell.state<commands::Dispatcher>();
    if (!dispatcher) return;
    auto data_dir = platform::active_data_dir();
    if (!data_dir) return;
    std::error_code ec;
    if (!std::filesystem::exists(*data_dir, ec)) {
        std::filesystem::create_directories(*data_dir, ec);
        // The data folder holds the database and its secrets: owner only.
        ::chmod(data_dir->c_str(), 0700);
    }
    auto socket = CommandSocket::start(*data_dir, dispatcher);
    if (!socket) {
        log::error(log::kRootTarget, "The command socket is not available: {}", socket.error());
        return;
    }
    shell.manage(std::shared_ptr<CommandSocket>(std::move(*socket)));
}

// RELOADING=1 with the time it began, which a service manager of version
// 253 or later needs to accept it (an older one ignores the time).
void notify_reloading(const std::string& reason) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    (void)sd_notifyf(0, "RELOADING=1\nSTATUS=Restarting (%s)\nMONOTONIC_USEC=%llu", reason.c_str(), usec);
}

// What closing the window would cut short: the tills connected for live
// updates lose their server at once.
std::string close_warning(platform::Shell& shell) {
    auto running = shell.state<RunningServer>();
    if (!running || !running->state()) return {};
    const std::size_t tills = running->state()->live_feed->subscribers();
    if (tills == 0) return {};
    return (tills == 1 ? std::string("1 till is") : std::to_string(tills) + " tills are") +
           " connected to this server. Closing this window stops the server, and they stop working until it "
           "runs again.";
}

// The main window's page calls the dispatcher through the script bridge.
std::expected<void, std::string> open_main_window(platform::Shell& shell, platform::WindowHost& host,
                                                  std::optional<platform::AppEnvironment> env) {
    platform::MainWindowSpec spec;
    std::uint16_t port = 9388;
    if (const char* listen = std::getenv("PLIVON_LISTEN"); listen && *listen) {
        if (auto parsed = parse_listen(listen)) port = parsed->port;
    }
    spec.local_origin = "http://127.0.0.1:" + std::to_string(port);
    // The till front end: a folder named by PLIVON_FRONTEND_DIR, else the
    // one carried beside the program; without one, the built-in page.
    std::optional<std::filesystem::path> folder;
    if (const char* dir = std::getenv("PLIVON_FRONTEND_DIR"); dir && *dir) {
        folder = dir;
    } else if (auto resources = shell.resource_dir()) {
        folder = *resources / "frontend";
    }
    std::error_code ec;
    if (folder && std::filesystem::is_regular_file(*folder / "index.html", ec)) {
        spec.front_end = std::filesystem::absolute(*folder / "index.html", ec);
    }
    if (env && *env != platform::AppEnvironment::production) {
        if (auto dir = platform::active_data_dir()) spec.webview_data_dir = *dir / "webview";
    }
    auto handler = [&shell](const std::string& name, const std::string& args_json, const platform::BridgeReply& reply) {
        auto dispatcher = shell.state<commands::Dispatcher>();
        if (!dispatcher) {
            reply(false, nlohmann::json(commands::not_found_text(name)).dump());
            return;
        }
        commands::Call call{name, nlohmann::json::object()};
        try {
            auto args = nlohmann::json::parse(args_json);
            if (args.is_object()) {
                call.payload = std::move(args);
            } else {
                call.payload = commands::RawBytes{args_json};
            }
        } catch (const std::exception&) {
            call.payload = commands::RawBytes{args_json};
        }
        if (!dispatcher->dispatch(std::move(call), [reply](const commands::Outcome& o) { reply(o.ok, o.json); })) {
            reply(false, nlohmann::json(commands::not_found_text(name))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    };
    spec.close_warning = [&shell] { return close_warning(shell); };
    return platform::create_main_window(host, spec, handler,
                                        [&shell] { shell.request_exit(0, "the main window was closed"); });
}

}  // namespace

std::optional<std::string> init_logging() {
    log::Options options = log::options_from_environment();
    const std::filesystem::path folder = platform::log_dir();
    if (folder.empty()) {
        return std::string(
            "initializing rolling file appender failed: there is no data folder for the log (set HOME, "
            "XDG_DATA_HOME or APPDATA)");
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return "initializing rolling file appender failed: cannot create the log folder " + folder.string() + ": " +
               ec.message();
    }
    // The log holds sign-in names and addresses: the owner's only.
    ::chmod(folder.c_str(), 0700);
    const std::filesystem::path file = folder / "plivon.log";
    platform::set_active_log_file(file);
    options.file = file;
    options.rotate_bytes = log::kRotateBytes;
    options.rotated_files = log::kRotatedFiles;
    if (auto problem = log::install(std::move(options))) return problem;
    return std::nullopt;
}

void setup_hook(platform::Shell& shell, std::thread& startup_thread) {
    const auto started = std::chrono::steady_clock::now();
    shell.manage(std::make_shared<StartupStatusSlot>());
    const platform::AppEnvSetting setting = platform::app_env_setting(shell.app_data_dir());
    const auto* problem = std::get_if<std::string>(&setting);
    // The main window, when the program shows one; it opens at once and
    // shows how the start goes.
    if (auto host = shell.window_host()) {
        auto opened = open_main_window(
            shell, *host, problem ? std::nullopt : std::optional(std::get<platform::AppEnvironment>(setting)));
        if (!opened) {
            log::error(log::kRootTarget, "Failed to setup app: {}", opened.error());
            record_startup_error(shell, "Failed to setup app: " + opened.error());
            shell.request_exit(kStartupFailedExitCode, "the main window could not open");
            return;
        }
    }
    if (problem) {
        log::error(log::kRootTarget, "{}", *problem);
        record_startup_error(shell, *problem);
        // Headless, no window shows the problem: the process ends.
        if (!shell.window_host()) shell.request_exit(kStartupFailedExitCode, "the start-up failed");
        return;
    }
    const platform::AppEnvironment env = std::get<platform::AppEnvironment>(setting);
    if (env != platform::AppEnvironment::production) {
        log::warn(log::kRootTarget, "Running against {}: it has its own data folder", platform::env_name(env));
    }
    start_command_socket(shell);
    StartupConfig config;
    config.env = env;
    config.started = started;
    config.before_database_close = [](platform::Shell& s) {
        for (const auto& hook : exit_hooks()) hook(s);
    };
    if (const char* url = std::getenv("PLIVON_CLOUD_API_URL")) config.cloud_url_override = url;
    if (const char* listen = std::getenv("PLIVON_LISTEN"); listen && *listen) {
        auto parsed = parse_listen(listen);
        if (!parsed) {
            log::error(log::kRootTarget, "{}", parsed.error());
            record_startup_error(shell, parsed.error());
            shell.request_exit(kStartupFailedExitCode, "the start-up failed");
            return;
        }
        config.listen_address = parsed->address;
        config.port = parsed->port;
    }
    startup_thread = std::thread([&shell, config] {
        bool started = false;
        base::run_guarded("plivon-startup", [&] { started = startup_routine(shell, config) != nullptr; });
        // Headless, no window shows the start-up error: the process ends with
        // a failure status after logging it, so a service manager sees it.
        if (!started) shell.request_exit(kStartupFailedExitCode, "the start-up failed");
    });
    pthread_setname_np(startup_thread.native_handle(), "plivon-startup");
}

namespace {

// Every reason that ends a start goes to standard error as well: under a
// service manager that is its journal, where whoever asks why the service
// did not start looks first (the log file alone would not say it there).
void report_start_failure(platform::Shell& shell) {
    std::string reason;
    if (auto slot = shell.state<StartupStatusSlot>()) {
        std::lock_guard lock(slot->mutex);
        if (slot->value.state == StartupStatus::State::error) reason = slot->value.message;
    }
    if (reason.empty()) {
        reason = "The start-up stopped before the server was ready";
        if (auto file = platform::active_log_file()) reason += "; " + file->string() + " says why";
        reason += ".";
    }
    std::fprintf(stderr, "%s\n", reason.c_str());
}

void exit_handler(platform::Shell& shell, platform::RunEvent event) {
    if (event != platform::RunEvent::exit) return;
    auto state = shell.state<runtime::AppState>();
    if (!state) return;
    if (state->pool) {
        // A database closed under the running program (a restore, a reset)
        // had the hooks run as it closed.
        if (state->pool->is_closed()) return;
        // They run here, once: not again when the pool closes at the end.
        state->pool->before_close(nullptr);
    }
    for (const auto& hook : exit_hooks()) hook(shell);
}

}  // namespace

std::vector<std::function<void(platform::Shell&)>>& exit_hooks() {
    static std::vector<std::function<void(platform::Shell&)>> hooks;
    return hooks;
}

int run(int argc, char** argv) {
    // `call` is a client of the running server: no logging, no shell.
    if (argc >= 2 && std::string_view(argv[1]) == "call") return run_call(argc, argv);
    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.action) {
        case CommandLine::Action::help: std::fputs(usage_text(argv[0]).c_str(), stdout); return 0;
        case CommandLine::Action::version: std::printf("plivon-server %s\n", PLIVON_VERSION); return 0;
        case CommandLine::Action::refuse:
            std::fprintf(stderr, "%s: %s\n%s", argv[0], command_line.problem.c_str(), usage_text(argv[0]).c_str());
            return kUsageExitCode;
        case CommandLine::Action::serve: break;
    }

    // Before any thread starts: the arena cap is fixed when the first
    // thread other than this one needs an arena.
    platform::limit_malloc_arenas();

    // Block the exit signals before any thread starts, so only the shell's
    // signal waiter receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The environment decides the data and log folders, so it comes first.
    (void)platform::app_env_setting(platform::app_data_folder());

    // Before anything is opened or written in the data folder (the log may
    // be there too): a second server on the same folder stops here.
    platform::FolderLock folder_lock;
    if (auto data_dir = platform::active_data_dir()) {
        auto locked = platform::lock_data_folder(*data_dir);
        if (!locked) {
            std::fprintf(stderr, "%s\n", locked.error().c_str());
            return 1;
        }
        folder_lock = std::move(*locked);
    }

    if (auto fatal = init_logging()) {
        std::fprintf(stderr, "%s\n", fatal->c_str());
        return 101;
    }
    base::install_panic_hook();
    // Before the server derives its connection cap from the limit.
    (void)platform::raise_descriptor_limit();

    platform::Shell::Options options;
    const bool headless = command_line.headless;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    platform::Shell shell(std::move(options));
    // A window only where one can be shown; headless, nothing of the window
    // system is touched.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!headless && platform::window_support_built() && ((display && *display) || (wayland && *wayland))) {
        if (auto host = platform::open_window_system(
                [&shell](int sig) { shell.request_exit(0, platform::signal_reason(sig)); })) {
            shell.set_window_host(std::move(host));
        } else {
            log::warn(log::kRootTarget, "No display could be opened; running without a window");
        }
    }
    exit_hooks().push_back(auth::app_close_logout_hook());
    auto dispatcher = std::make_shared<commands::Dispatcher>(shell);
    shell.manage(dispatcher);
    std::thread startup_thread;
    const int code = shell.run([&](platform::Shell& s) { setup_hook(s, startup_thread); }, exit_handler);
    // A restart in place is a reload to a service manager: the unit stays
    // active, with the same main process, and the new image's READY=1 ends
    // the reload. Told it stops, the manager would wait for the process to
    // end, ignore the new image and kill it.
    const bool restart = shell.restart_requested();
    if (restart) {
        notify_reloading(shell.exit_reason());
    } else {
        (void)sd_notify(0, "STOPPING=1");
    }
    // No call comes in or runs once the server begins to stop.
    // A command that restarts the program tells its caller so before the
    // socket closes.
    if (auto socket = shell.state<CommandSocket>())
        socket->stop(restart ? kRestartReplyGrace : std::chrono::milliseconds(0));
    dispatcher->stop();
    if (startup_thread.joinable()) startup_thread.join();
    if (auto running = shell.state<RunningServer>()) running->stop();
    if (restart) {
        log::info(log::kRootTarget, "Stopped; starting again ({})", shell.exit_reason());
    } else {
        log::info(log::kRootTarget, "Stopped ({}), exit code {}", shell.exit_reason(), code);
    }
    log::shutdown();
    // The last lines logged may have started the device-log writer again.
    telemetry::stop_device_log_writer();
    if (!restart && code == kStartupFailedExitCode) report_start_failure(shell);
    if (restart) {
        const std::string failed = shell.relaunch();
        // Still here: the program could not start again, so it ends, and
        // with a failure, so that a service manager starts it again.
        (void)sd_notify(0, "STOPPING=1");
        std::fprintf(stderr, "Could not start the program again: %s\n", failed.c_str());
        return 1;
    }
    return code == platform::Shell::kRestartExitCode ? 0 : code;
}

}  // namespace plivon::app
