// The program as a service runs it: one server per data folder (a second
// start is refused and touches nothing, a relaunch keeps the folder), the
// service manager told once the server answers, and the log kept in the data
// folder when there is no APPDATA.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "platform/app_env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeadlessServer;
using test::Result;

// Every file below `folder` with its size and change time: what a start
// that must write nothing may not alter.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto name = entry.path().filename().string();
        // The test's own capture files of the program's output.
        if (name.starts_with("out") || name.starts_with("err")) continue;
        files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    }
    return files;
}

std::string listen_env(std::uint16_t port) { return "PLIVON_LISTEN=127.0.0.1:" + std::to_string(port); }

// Whether every thread of the process has stopped (SIGSTOP is delivered to
// the threads one by one, after kill() returns).
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return false;
        const char state = stat[close + 2];
        if (state != 'T' && state != 't') return false;
    }
    return !ec;
}

TEST(DataFolderLock, ASecondServerOnTheSameFolderIsRefusedAndWritesNothing) {
    HeadlessServer first;
    const fs::path appdata = first.data_dir().parent_path();
    // Held still (its lock with it), so any change to the folder is the
    // second start's.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(test::wait_until([&] { return all_threads_stopped(first.pid()); }));
    const auto before = snapshot(appdata);
    ASSERT_FALSE(before.empty());

    // Another address does not make it another server: the folder is the same.
    const Result second = test::spawn(appdata, {"--headless"}, true, {listen_env(test::free_loopback_port())}, {}, 60s);
    const auto after = snapshot(appdata);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_NE(second.err.find(first.data_dir().string()), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("process " + std::to_string(first.pid())), std::string::npos) << second.err;
    EXPECT_EQ(after, before);
    // The first one serves on.
    EXPECT_EQ(test::HttpClient(first.port()).get("/health").status, 200u);

    // Once it has stopped, the folder is free for the next start.
    first.stop();
    HeadlessServer again(appdata);
    EXPECT_EQ(test::HttpClient(again.port()).get("/health").status, 200u);
}

TEST(DataFolderLock, ARelaunchOfTheProgramTakesTheFolderAgain) {
    HeadlessServer server;
    const Result backup = server.call({"run_backup_now"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    const auto paths = nlohmann::json::parse(backup.out, nullptr, false);
    ASSERT_TRUE(paths.is_array() && !paths.empty()) << backup.out;
    // A restore re-executes the program in the same process.
    (void)server.call({"restore_backup", nlohmann::json{{"path", paths[0].get<std::string>()}}.dump()});
    ASSERT_TRUE(server.wait_ready(60s)) << "the relaunched program did not come up";
    EXPECT_EQ(::kill(server.pid(), 0), 0);
    const fs::path appdata = server.data_dir().parent_path();
    const Result second = test::spawn(appdata, {"--headless"}, true, {listen_env(test::free_loopback_port())}, {}, 60s);
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_NE(second.err.find("process " + std::to_string(server.pid())), std::string::npos) << second.err;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket of the
// test's own.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Every message received so far, in order.
    const std::vector<std::string>& messages() {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) messages_.emplace_back(buffer, n);
        return messages_;
    }
    bool received(const std::string& text) {
        for (const auto& m : messages()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
};

// The state words of the messages (READY=1, RELOADING=1, STOPPING=1), in the
// order they came; the other lines of a message (STATUS=, the time) aside.
std::vector<std::string> states(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::size_t at = 0;
        while (at <= m.size()) {
            const auto end = m.find('\n', at);
            const std::string line = m.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line == "READY=1" || line == "RELOADING=1" || line == "STOPPING=1") out.push_back(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return out;
}

std::uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Every restart command keeps the process (and the unit) alive: a reload
// to the service manager, ended by the new image's READY=1 once it answers;
// STOPPING=1 comes only with the stop that ends the program.
TEST(ServiceManager, ARestartInPlaceIsAReloadAndOnlyTheStopSaysStopping) {
    test::TempDir appdata;
    NotifySocket notify(appdata / "notify");
    ASSERT_TRUE(notify.bound());
    const auto port = test::free_loopback_port();
    // A cloud that is not there: the switched-to environment is never
    // reached off this machine.
    // As systemd starts a service: the notify socket, and the process named.
    const std::vector<std::string> env{listen_env(port), "NOTIFY_SOCKET=" + (appdata / "notify").string(),
                                       std::string(test::kOwnExecPid), "PLIVON_CLOUD_API_URL=http://127.0.0.1:9"};
    const pid_t pid = test::spawn(appdata.path(), {"--headless"}, false, env).code;
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    } reaper{pid};
    const auto call = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"call"};
        all.insert(all.end(), args.begin(), args.end());
        return test::spawn(appdata.path(), all, true, {}, {}, 60s);
    };
    const auto readies = [&] {
        const auto s = states(notify.messages());
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), "READY=1"));
    };
    ASSERT_TRUE(test::wait_until([&] { return readies() == 1; }, 60s)) << "no READY=1 from the program";

    const Result backup = call({"run_backup_now"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    const auto paths = nlohmann::json::parse(backup.out, nullptr, false);
    ASSERT_TRUE(paths.is_array() && !paths.empty()) << backup.out;
    struct Case {
        std::string command;
        std::string args;
    };
    const std::vector<Case> cases{
        {"restore_backup", nlohmann::json{{"path", paths[0].get<std::string>()}}.dump()},
        {"reset_database", "{}"},
        {"relaunch_app", "{}"},
        {"switch_app_env", R"({"target":"staging","webStorage":{}})"},
    };
    std::vector<std::string> expected{"READY=1"};
    for (const auto& c : cases) {
        const std::size_t before = notify.messages().size();
        const std::uint64_t asked = monotonic_usec();
        const Result r = call({c.command, c.args});
        ASSERT_EQ(r.code, 0) << c.command << ": " << r.err;
        ASSERT_TRUE(test::wait_until([&] { return readies() == expected.size() / 2 + 2; }, 60s))
            << c.command << ": no READY=1 from the new image; states "
            << testing::PrintToString(states(notify.messages()));
        // Ready means answering, at once.
        EXPECT_EQ(test::HttpClient(port).get("/health").status, 200u) << c.command;
        EXPECT_EQ(::kill(pid, 0), 0) << c.command;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << c.command << ": the process ended";
        expected.insert(expected.end(), {"RELOADING=1", "READY=1"});
        EXPECT_EQ(states(notify.messages()), expected) << c.command;
        // The reload says when it began, which systemd 253 and later need.
        bool timed = false;
        for (std::size_t i = before; i < notify.messages().size(); ++i) {
            const std::string& m = notify.messages()[i];
            const auto at = m.find("MONOTONIC_USEC=");
            if (m.find("RELOADING=1") == std::string::npos || at == std::string::npos) continue;
            const std::uint64_t usec = std::stoull(m.substr(at + std::strlen("MONOTONIC_USEC=")));
            timed = usec >= asked && usec <= monotonic_usec();
        }
        EXPECT_TRUE(timed) << c.command;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expected.emplace_back("STOPPING=1");
    EXPECT_EQ(states(notify.messages()), expected);
}

TEST(ServiceManager, ReadyIsSentOnceTheServerAnswersAndStoppingAtTheStop) {
    test::TempDir appdata;
    NotifySocket notify(appdata / "notify");
    ASSERT_TRUE(notify.bound());
    const auto port = test::free_loopback_port();
    const pid_t pid = test::spawn(appdata.path(), {"--headless"}, false,
                                  {listen_env(port), "NOTIFY_SOCKET=" + (appdata / "notify").string(),
                                   std::string(test::kOwnExecPid)})
                          .code;
    ASSERT_GT(pid, 0);
    const bool ready = test::wait_until([&] { return notify.received("READY=1"); }, 60s);
    int status = 0;
    if (!ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "no READY=1 from the program";
    }
    // Ready means the tills can be served: the port answers at once.
    EXPECT_EQ(test::HttpClient(port).get("/health").status, 200u);
    EXPECT_FALSE(notify.received("STOPPING=1"));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(notify.received("STOPPING=1"));
}

// A loopback port held by a listener of the test's own.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Every reason that ends a start is on standard error too, which a unit
// sends to the journal, in a service's words when a service manager runs the
// program; the log file has it as well. The service is the process the
// manager started: a program run by it (or by a shell it started) inherits
// its variables, but not its pid.
TEST(ServiceStart, TheReasonAStartEndsIsOnStandardErrorInTheWordsOfHowItRuns) {
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    const std::string port = std::to_string(held.port());
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    };
    const std::vector<Case> cases{
        {"from a terminal",
         {listen_env(held.port())},
         {"Could not start the local server on port " + port, "close it and open this one again"},
         {"systemctl", "ss -ltnp"}},
        {"as a service",
         {listen_env(held.port()), "INVOCATION_ID=0123456789abcdef0123456789abcdef", std::string(test::kOwnExecPid)},
         {"Could not start the local server on port " + port, "ss -ltnp 'sport = :" + port + "'",
          "start the service again"},
         {"close it and open this one again"}},
        {"run by a service, with what it inherited",
         {listen_env(held.port()), "INVOCATION_ID=0123456789abcdef0123456789abcdef",
          "NOTIFY_SOCKET=/nonexistent/notify", "SYSTEMD_EXEC_PID=" + std::to_string(::getpid()),
          "PLIVON_SERVICE_UNIT=plivon-server.service"},
         {"Could not start the local server on port " + port, "close it and open this one again"},
         {"systemctl", "ss -ltnp"}},
        {"a listen address that is no address",
         {"PLIVON_LISTEN=localhost:1"},
         {"PLIVON_LISTEN must be ADDRESS:PORT"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir appdata;
        const Result r = test::spawn(appdata.path(), {"--headless"}, true, c.env, {}, 60s);
        EXPECT_EQ(r.code, 1);
        for (const auto& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << text << " in " << r.err;
        for (const auto& text : c.not_said) EXPECT_EQ(r.err.find(text), std::string::npos) << text << " in " << r.err;
        const std::string log = test::read_file(appdata / "Plivon Server" / "logs" / "plivon.log");
        EXPECT_NE(log.find(c.said.front()), std::string::npos) << log;
    }
}

// The shipped unit hides the other processes (ProtectProc=invisible), and
// with them /proc/1, where libsystemd finds the cgroup root it needs to name
// the unit; the unit names itself instead (PLIVON_SERVICE_UNIT=%n), and
// only a name a unit can have reaches the text.
TEST(ServiceStart, UnderASandboxThatHidesTheManagerTheUnitNamesItselfInTheRestartCommand) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc/1 in a mount namespace of the server's own";
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    test::TempDir empty;
    // In a mount namespace of the server's own, gone with it: /proc/1 is an
    // empty folder, as under ProtectProc=invisible.
    const auto through = test::in_own_mount_namespace(
        R"(mount --bind "$0" /proc/1 && test ! -e /proc/1/cgroup && exec "$@")", {empty.path().string()});
    struct Case {
        std::string unit;
        std::string said;
    };
    const std::vector<Case> cases{
        {"plivon-server.service", "start the service again (`systemctl restart plivon-server.service`)."},
        {"plivon-server@till-2.service", "(`systemctl restart plivon-server@till-2.service`)."},
        {"plivon-server.service; rm -rf /", "start the service again."},
        {"user@1000.service", "start the service again."},
        {"", "start the service again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        test::TempDir appdata;
        const Result r = test::spawn(appdata.path(), {"--headless"}, true,
                                     {listen_env(held.port()), "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                                      std::string(test::kOwnExecPid), "PLIVON_SERVICE_UNIT=" + c.unit},
                                     {}, 60s, through);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("ss -ltnp 'sport = :" + std::to_string(held.port()) + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.said.find("systemctl") == std::string::npos) {
            EXPECT_EQ(r.err.find("systemctl"), std::string::npos) << r.err;
        }
    }
}

// No APPDATA, as on any Linux machine and in the service's unit: the log is
// in the data folder, which survives a boot and a private /tmp.
TEST(ServiceLog, WithoutAppDataTheLogIsKeptInTheDataFolder) {
    test::TempDir home;
    const fs::path data_dir = home / std::string(platform::kAppIdentifier);
    const auto port = test::free_loopback_port();
    const std::vector<std::string> env{"XDG_DATA_HOME=" + home.path().string(), listen_env(port)};
    const pid_t pid = test::spawn({}, {"--headless"}, false, env, home.path()).code;
    ASSERT_GT(pid, 0);
    const bool up = test::wait_until(
        [&] {
            try {
                return test::HttpClient(port).get("/health").status == 200;
            } catch (const std::exception&) {
                return false;  // not listening yet
            }
        },
        60s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(up);
    const std::string log = test::read_file(data_dir / "logs" / "plivon.log");
    EXPECT_NE(log.find("Server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    // The start-up says which program runs on what.
    EXPECT_NE(log.find("plivon-server " PLIVON_VERSION " starting: app mode not chosen yet, data folder " +
                       data_dir.string() + ", log file " + (data_dir / "logs" / "plivon.log").string()),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(data_dir / "plivon.db"));
    EXPECT_EQ(fs::status(data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ServiceLog, ALogThatCannotBeWrittenEndsTheStartNamingTheFileAndTheReason) {
    test::TempDir home;
    const fs::path logs = home / std::string(platform::kAppIdentifier) / "logs";
    // Something in the way of the file: a folder where it should be.
    fs::create_directories(logs / "plivon.log");
    const Result r = test::spawn({}, {"--headless"}, true,
                                 {"XDG_DATA_HOME=" + home.path().string(), listen_env(test::free_loopback_port())},
                                 home.path(), 60s);
    EXPECT_EQ(r.code, 101);
    EXPECT_NE(r.err.find("initializing rolling file appender failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((logs / "plivon.log").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home / std::string(platform::kAppIdentifier) / "plivon.db"));
}

}  // namespace
}  // namespace plivon
