#pragma once
// The program itself (build/plivon-server) run headless on a data folder,
// and `plivon-server call` against it: each call runs the same binary.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/program.hpp"
#include "platform/app_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace plivon::test {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Code of a run that had not ended by its limit (and was killed).
inline constexpr int kStillRunning = -2;

// An `extra_env` entry that gives the started process SYSTEMD_EXEC_PID=<its
// own pid>, as a service manager names the process it starts.
inline constexpr std::string_view kOwnExecPid = "SYSTEMD_EXEC_PID";

// A `through` command (see spawn) that runs the program in a mount namespace
// of its own, gone with it, after the shell `script` set its mounts up there
// (as root): `script` gets `args` as $0, $1, ... and ends by running what
// follows them (`exec "$@"` after a `shift` for each argument past $0).
inline std::vector<std::string> in_own_mount_namespace(std::string script, std::vector<std::string> args = {}) {
    std::vector<std::string> through{"/usr/bin/unshare", "--mount", "--propagation",  "private", "--",
                                     "/bin/sh",          "-c",      std::move(script)};
    if (args.empty()) args.emplace_back("sh");
    through.insert(through.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return through;
}

// Runs the program with `args` and APPDATA set to `appdata`; waits for it
// when `wait`, else returns its pid in `code`. Its standard output and error
// go to files in `output` (default: `appdata`). With a `limit`, a program
// still running then is killed and answers kStillRunning. With `through`,
// that command runs first and is given the program and its arguments to
// execute (in the same process).
inline Result spawn(const std::filesystem::path& appdata, const std::vector<std::string>& args, bool wait,
                    const std::vector<std::string>& extra_env = {}, std::filesystem::path output = {},
                    std::chrono::milliseconds limit = {}, const std::vector<std::string>& through = {}) {
    if (output.empty()) output = appdata;
    std::vector<std::string> env_text;
    // A variable `extra_env` sets replaces the inherited one.
    const auto overridden = [&](std::string_view entry) {
        for (const auto& e : extra_env) {
            const auto eq = e.find('=');
            if (eq != std::string::npos && entry.starts_with(std::string_view(e).substr(0, eq + 1))) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("APPDATA=") || entry.starts_with("PLIVON_") || entry.starts_with("DISPLAY=")) continue;
        // What a service manager gives the process it starts is never
        // inherited from the one running the tests.
        if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("JOURNAL_STREAM=") ||
            entry.starts_with("INVOCATION_ID=") || entry.starts_with("SYSTEMD_EXEC_PID=") || overridden(entry)) {
            continue;
        }
        env_text.emplace_back(entry);
    }
    // An empty `appdata`: no APPDATA at all (the folders then follow
    // XDG_DATA_HOME or HOME); the output files go to the working folder.
    if (!appdata.empty()) env_text.push_back("APPDATA=" + appdata.string());
    env_text.emplace_back("NO_COLOR=1");
    // Room for the child's own pid, written after the fork (which allocates
    // nothing there).
    constexpr std::string_view kPidPrefix = "SYSTEMD_EXEC_PID=";
    std::optional<std::size_t> own_pid_at;
    for (const auto& e : extra_env) {
        if (e == kOwnExecPid) {
            own_pid_at = env_text.size();
            env_text.push_back(std::string(kPidPrefix) + std::string(24, '\0'));
        } else {
            env_text.push_back(e);
        }
    }
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = through;
    argv_text.push_back(program());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    static int serial = 0;
    const auto out_path = output / ("out" + std::to_string(++serial));
    const auto err_path = output / ("err" + std::to_string(serial));
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_pid_at) {
            char digits[24];
            std::size_t n = 0;
            for (auto left = static_cast<unsigned long>(::getpid()); left > 0 || n == 0; left /= 10) {
                digits[n++] = static_cast<char>('0' + left % 10);
            }
            char* at = envp[*own_pid_at] + kPidPrefix.size();
            while (n > 0) *at++ = digits[--n];
            *at = '\0';
        }
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    Result r;
    if (!wait) {
        r.code = pid;
        return r;
    }
    int status = 0;
    bool ended = true;
    if (limit.count() > 0) {
        // A program that should end but runs on is ended.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    } else {
        ::waitpid(pid, &status, 0);
    }
    r.code = !ended ? kStillRunning : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
    std::filesystem::remove(err_path, ec);
    return r;
}

// The program serving on a free loopback port. By default on a temporary
// folder of its own; or on a folder the test keeps (to start again on it).
class HeadlessServer {
public:
    // What the program gets beyond its folder and port.
    struct Options {
        std::vector<std::string> env;      // added to its environment
        std::vector<std::string> through;  // run through this command (see spawn)
    };
    HeadlessServer() : owned_(std::make_unique<TempDir>()), appdata_(owned_->path()) { start(); }
    explicit HeadlessServer(std::filesystem::path appdata) : appdata_(std::move(appdata)) { start(); }
    explicit HeadlessServer(Options options)
        : owned_(std::make_unique<TempDir>()), appdata_(owned_->path()), options_(std::move(options)) {
        start();
    }
    ~HeadlessServer() { stop(); }
    HeadlessServer(const HeadlessServer&) = delete;
    HeadlessServer& operator=(const HeadlessServer&) = delete;

    void start() {
        port_ = free_loopback_port();
        std::vector<std::string> env = options_.env;
        env.push_back("PLIVON_LISTEN=127.0.0.1:" + std::to_string(port_));
        pid_ = spawn(appdata_, {"--headless"}, false, env, {}, {}, options_.through).code;
        if (!wait_ready(std::chrono::seconds(30)))
            throw std::runtime_error("the server did not answer Ready within 30 s");
    }
    // Whether the server answers Ready (with a notice or without) within
    // `limit`.
    bool wait_ready(std::chrono::steady_clock::duration limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = call({"get_startup_status"}).out;
            if (out == "{\"status\":\"Ready\"}\n" || out.starts_with("{\"status\":\"Ready\",\"notice\":")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void stop() { end(SIGTERM); }
    // SIGKILL: no shutdown of any kind.
    void kill() { end(SIGKILL); }
    Result call(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"call"};
        all.insert(all.end(), args.begin(), args.end());
        return spawn(appdata_, all, true);
    }
    // Starts a call without waiting for it; its pid.
    pid_t call_async(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"call"};
        all.insert(all.end(), args.begin(), args.end());
        return spawn(appdata_, all, false).code;
    }
    // Waits up to `limit` for the program to end by itself (after a signal
    // the test sent through signal()); its wait status, none when it still
    // runs then.
    std::optional<int> wait_exit(std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // Sends a signal to the program without waiting for it.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::filesystem::path data_dir() const { return appdata_ / std::string(platform::kAppIdentifier); }
    std::filesystem::path socket_path() const { return data_dir() / "plivon.sock"; }

private:
    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::unique_ptr<TempDir> owned_;
    std::filesystem::path appdata_;
    Options options_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace plivon::test
