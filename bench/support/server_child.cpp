/*
 * Runs the server in a separate process made from the benchmark's own binary, so killing it leaves
 * the benchmark alive. The parent forks, executes itself again with `--serve`, then polls the
 * health endpoint until the child answers. The serving side starts the app on the given folder and
 * port, sleeps in sigwait until SIGTERM or SIGINT, then stops the server before it closes the
 * pool. The folder and port passed as arguments tie the two sides together.
 */
#include "support/server_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "app/startup_status.hpp"
#include "db/pool.hpp"  // NOLINT(misc-include-cleaner): the state holds the pool as an incomplete type
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "support/http_client.hpp"

namespace plivon::bench {

int serve_child(const std::filesystem::path& data_dir, std::uint16_t port, const ChildServerOptions& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before the shell and the start-up run, because new threads inherit this mask. A
    // SIGTERM that arrives during start-up stays pending until sigwait takes it, instead of ending
    // the process at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    platform::Shell::Options shell_options;
    shell_options.app_data_dir = data_dir;
    shell_options.handle_signals = false;
    platform::Shell shell(shell_options);
    shell.manage(std::make_shared<app::StartupStatusSlot>());
    app::StartupConfig config;
    config.data_dir = data_dir;
    config.env = platform::AppEnvironment::local;
    config.listen_address = "127.0.0.1";
    config.port = port;
    config.bind_attempts = 40;
    config.bind_pause = std::chrono::milliseconds(50);
    config.cloud_url_override = options.cloud_url;
    if (options.sync_interval) config.sync_interval = *options.sync_interval;
    auto running = app::startup_routine(shell, config);
    if (!running) {
        std::fprintf(stderr, "server did not start: %s\n", app::get_startup_status(shell).c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&signals, &signal);
    running->stop();
    running->state()->pool->close();
    return 0;
}

pid_t spawn_child(const char* name, const std::filesystem::path& data_dir, std::uint16_t port,
                  const std::filesystem::path& log, const std::optional<std::string>& extra) {
    // Nothing that allocates between fork and exec: other threads run.
    const std::string dir = data_dir.string();
    const std::string port_text = std::to_string(port);
    const std::string extra_text = extra.value_or("");
    const bool with_extra = extra.has_value();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Append mode keeps the output of earlier runs when the child is started again on the same
        // log. If the open fails, the child still runs and writes to the parent's own stdout and
        // stderr.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (with_extra) {
            ::execl("/proc/self/exe", name, "--serve", dir.c_str(), port_text.c_str(), extra_text.c_str(), nullptr);
        } else {
            ::execl("/proc/self/exe", name, "--serve", dir.c_str(), port_text.c_str(), nullptr);
        }
        ::_exit(127);
    }
    return pid;
}

double wait_child_ready(pid_t pid, std::uint16_t port) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(30)) {
        int status = 0;
        // A match here also reaps the child, so the pid must not be waited on again. After the 30
        // s timeout the child is still there, and the caller has to end and reap it.
        if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
        try {
            test::HttpClient client(port);
            if (client.get("/health").status == 200) {
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        } catch (const std::exception&) {
            // Not listening yet: ask again below.
            status = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace plivon::bench
