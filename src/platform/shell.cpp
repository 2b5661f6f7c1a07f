#include "platform/shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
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
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/log.hpp"
#include "platform/app_env.hpp"
#include "platform/paths.hpp"
#include "platform/startup_status.hpp"

namespace plivon::platform {

Shell::Shell(Options options) : options_(std::move(options)) {}
Shell::~Shell() = default;

void Shell::set_window_host(std::shared_ptr<WindowHost> host) {
    std::lock_guard lock(mutex_);
    window_host_ = std::move(host);
}

std::shared_ptr<WindowHost> Shell::window_host() const {
    std::lock_guard lock(mutex_);
    return window_host_;
}

std::optional<std::filesystem::path> Shell::app_data_dir() const {
    if (options_.app_data_dir) return options_.app_data_dir;
    return app_data_folder();
}

std::optional<std::filesystem::path> Shell::resource_dir() const {
    if (options_.resource_dir) return options_.resource_dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Installed, the pages live under share/; in the build tree, beside it.
    if (auto installed = installed_layout_of(exe)) return installed->share_dir;
    return exe.parent_path();
}

std::string Shell::version() const { return PLIVON_VERSION; }

namespace {

// The exit signals reach the waiter through a pipe: libraries loaded with
// the program (the webview's) start threads before main() can block the
// signals, so any thread may receive one, and the handler only writes a byte.
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int sig) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int Shell::run(const std::function<void(Shell&)>& setup, const std::function<void(Shell&, RunEvent)>& on_event) {
    std::thread signal_waiter;
    if (options_.handle_signals && (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC) == 0)) {
        struct sigaction action{};
        action.sa_handler = on_exit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        signal_waiter = std::thread([this] {
            // The caller blocked the exit signals before starting threads;
            // this thread takes them.
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            // Polled with a timeout rather than read blocking: a runtime that
            // defers signal handlers until the thread returns from a system
            // call (ThreadSanitizer's) would otherwise never run the handler.
            unsigned char sig = 0;
            ssize_t n = 0;
            for (;;) {
                pollfd ready{.fd = g_signal_pipe[0], .events = POLLIN, .revents = 0};
                const int polled = ::poll(&ready, 1, 250);
                if (polled < 0 && errno != EINTR) break;
                if (polled <= 0) continue;
                n = ::read(g_signal_pipe[0], &sig, 1);
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            if (n == 1 && sig != 0) request_exit(0, signal_reason(sig));
        });
    }
    setup(*this);
    if (on_event) on_event(*this, RunEvent::ready);
    // With windows, the window system's loop holds the main thread until an
    // exit is asked for.
    if (auto host = window_host()) host->run_loop();
    int code;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return exit_code_.has_value(); });
        code = *exit_code_;
    }
    if (on_event) on_event(*this, RunEvent::exit);
    if (signal_waiter.joinable()) {
        // Wake the waiter if the exit came from code rather than a signal.
        const unsigned char wake = 0;
        (void)!::write(g_signal_pipe[1], &wake, 1);
        signal_waiter.join();
    }
    return code;
}

void Shell::request_exit(int code, std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) {
            log::info(log::kRootTarget, "Exit requested again ({}); the program already ends: {}", reason,
                      exit_reason_);
            return;
        }
        exit_code_ = code;
        exit_reason_ = reason;
        // Decided with the code, under the same lock: a stop that comes
        // between a restart's check and its request makes the program end.
        restart_ = code == kRestartExitCode;
    }
    if (code == kRestartExitCode) {
        log::info(log::kRootTarget, "Restart requested ({})", reason);
        // From here the program is on its way to starting again: whoever
        // asks is told so, not that this image, about to stop, is ready.
        set_startup_status(*this, StartupStatus{});
    } else {
        log::info(log::kRootTarget, "Exit requested ({}), exit code {}", reason, code);
    }
    cv_.notify_all();
    if (auto host = window_host()) host->quit();
}

void Shell::request_restart(std::string_view reason) {
    // A stop asked for first wins: the program ends instead of starting
    // again, whatever finished after the stop was asked for.
    request_exit(kRestartExitCode, reason);
}

std::string Shell::exit_reason() const {
    std::lock_guard lock(mutex_);
    return exit_reason_;
}

std::string signal_reason(int sig) {
    switch (sig) {
        case SIGINT: return "signal SIGINT";
        case SIGTERM: return "signal SIGTERM";
        default: return "signal " + std::to_string(sig);
    }
}

bool Shell::restart_requested() const {
    std::lock_guard lock(mutex_);
    return restart_;
}

std::string Shell::relaunch() const {
    std::vector<char*> args;
    args.reserve(options_.argv.size() + 1);
    for (const auto& a : options_.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    const std::string reason = std::strerror(errno);
    log::error(log::kRootTarget, "Could not start the program again: {}", reason);
    return reason;
}

}  // namespace plivon::platform
