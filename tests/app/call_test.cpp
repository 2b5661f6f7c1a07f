// `plivon-server call` against the program itself: build/plivon-server runs
// headless on a temporary data folder, and each call runs the same binary.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_socket.hpp"
#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "platform/app_env.hpp"
#include "platform/service.hpp"
#include "platform/shell.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HeadlessServer;
using test::Result;

// Sends one raw request line on the socket and returns the reply line.
std::string raw_call(const std::filesystem::path& socket_path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    std::string_view left(request);
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// A connection to the command socket left open (-1 when none could be made).
int connect_socket(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A PATH on which sudo is installed or is not: a folder holding a program of
// that name, or nothing.
class SudoOnPath {
public:
    explicit SudoOnPath(bool installed) : installed_(installed) {
        if (!installed) return;
        const auto sudo = dir_ / "sudo";
        std::ofstream(sudo) << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(sudo, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    }
    std::string path() const { return dir_.path().string(); }
    std::string env() const { return "PATH=" + path(); }
    // The words an administrator is told to put before a command run as
    // `user`: root's own runuser where there is no sudo.
    std::string as(const std::string& user) const {
        return installed_ ? "sudo -u " + platform::shell_word(user)
                          : "runuser -u " + platform::shell_word(user) + " --";
    }
    const char* name() const { return installed_ ? "sudo installed" : "no sudo"; }

private:
    bool installed_;
    test::TempDir dir_;
};

TEST(CallCommand, RunsCommandsOnTheServerOfTheSameDataFolder) {
    HeadlessServer server;
    struct stat st{};
    ASSERT_EQ(::stat(server.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"get_app_mode"}, 0, "null\n", ""},
        {{"set_app_mode", R"({"mode":"local"})"}, 0, "null\n", ""},
        {{"get_app_mode"}, 0, "\"local\"\n", ""},
        {{"set_app_mode", R"({"mode":"LOCAL"})"}, 1, "", "invalid app_mode: LOCAL\n"},
        {{"set_app_mode", "{}"},
         1,
         "",
         "invalid args `mode` for command `set_app_mode`: command set_app_mode missing required key mode\n"},
        {{"get_App_mode"}, 1, "", "command get_App_mode not found\nDid you mean get_app_mode?\n"},
        {{"get_ap_mod"}, 1, "", "command get_ap_mod not found\nDid you mean get_app_mode?\n"},
        {{"restore_backups"}, 1, "", "command restore_backups not found\nDid you mean restore_backup?\n"},
        {{"make_me_a_sandwich"}, 1, "", "command make_me_a_sandwich not found\n"},
        {{"get_battery_status"}, 0, "{\"has_battery\":false,\"level\":100,\"is_charging\":false}\n", ""},
        {{"set_app_mode", "[1]"}, 1, "", "The arguments must be one JSON object, such as {\"mode\":\"local\"}.\n"},
    };
    for (const auto& c : cases) {
        const Result r = server.call(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.front() << " " << r.err;
        if (c.args.front() == "get_battery_status" && r.out.find("\"has_battery\":true") != std::string::npos) {
            continue;  // a machine with a battery answers its own figures
        }
        EXPECT_EQ(r.out, c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
    }
    // A record keeps its keys in the order the command wrote them.
    const Result status = server.call({"get_env_switch_status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out.rfind("{\"current\":\"production\",\"choices\":[{\"env\":\"production\"", 0), 0u)
        << status.out;
    EXPECT_NE(status.out.find("\"refusal\":\"A standalone till does not use a cloud, so it has nothing to switch.\""),
              std::string::npos);

    // Arguments over 1 MiB are refused and the server goes on answering.
    const std::string big = R"({"command":"log_warn","args":{"message":")" + std::string(1100000, 'x') + "\"}}\n";
    EXPECT_EQ(raw_call(server.socket_path(), big),
              "{\"error\":\"the arguments of a call may not pass 1 MiB\",\"ok\":false}\n");
    EXPECT_EQ(raw_call(server.socket_path(), "not json\n"),
              "{\"error\":\"the call is not valid JSON\",\"ok\":false}\n");
    EXPECT_EQ(server.call({"get_app_mode"}).out, "\"local\"\n");

    server.stop();
    EXPECT_FALSE(std::filesystem::exists(server.socket_path()));
    const Result none = server.call({"get_app_mode"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "No server is running on " + server.data_dir().string() + ".\n");
}

TEST(CallCommand, AStaleSocketIsReplacedAtStart) {
    test::TempDir appdata;
    const auto data_dir = appdata.path() / std::string(platform::kAppIdentifier);
    std::filesystem::create_directories(data_dir);
    // A socket file nobody listens on, as a killed server leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = data_dir / "plivon.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    platform::Shell shell({});
    auto dispatcher = std::make_shared<commands::Dispatcher>(shell);
    auto socket = app::CommandSocket::start(data_dir, dispatcher);
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(raw_call(path, "{\"command\":\"verify_dev_code\",\"args\":{\"code\":\"1\"}}\n"),
              "{\"ok\":true,\"value\":false}\n");
    // A second server on the same folder leaves the live socket alone.
    auto second = app::CommandSocket::start(data_dir, dispatcher);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another server answers commands on " + path.string());
    (*socket)->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// What a child process that becomes user `uid` writes: it runs `body` and
// sends what it returns back through a pipe. Its exit status, and the text.
struct AsUser {
    int status = -1;
    std::string text;
};
template <class Body>
AsUser as_user(uid_t uid, Body body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const std::string out = body();
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    AsUser r;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) r.text.append(buffer, n);
    ::close(pipe_fds[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

// The program run as user `uid` (a child that becomes that user and
// executes it), with only `env`: "<exit code>|<standard error>".
AsUser program_as(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Everything the child needs is made before it exists: it only switches
    // user and executes.
    const std::string binary = test::program();
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    if (::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    AsUser r;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(err[0]);
    ::waitpid(child, &r.status, 0);
    r.text = std::to_string(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1) + "|" + text;
    return r;
}

TEST(CallCommand, AnotherUsersCallIsRefusedInWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    for (const bool sudo : {true, false}) {
        const SudoOnPath on_path(sudo);
        SCOPED_TRACE(on_path.name());
        test::TempDir dir;
        platform::Shell shell({});
        auto dispatcher = std::make_shared<commands::Dispatcher>(shell);
        // The server words its refusal once, as it starts, for its own PATH.
        std::optional<test::ScopedEnv> path(std::in_place, "PATH", on_path.path().c_str());
        auto socket = app::CommandSocket::start(dir.path(), dispatcher);
        path.reset();
        ASSERT_TRUE(socket) << socket.error();
        // Opened up on purpose, so only the peer check stands in the way.
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((*socket)->path().c_str(), 0666);
        const std::string refusal = "only the user " + platform::user_name(0) + " may call this server; run it as `" +
                                    on_path.as(platform::user_name(0)) + " plivon-server call --data-dir " +
                                    dir.path().string() + " ...`";
        log::Capture capture;
        const AsUser raw = as_user(65534, [&] {
            return raw_call((*socket)->path(), "{\"command\":\"verify_dev_code\",\"args\":{\"code\":\"1\"}}\n");
        });
        ASSERT_TRUE(WIFEXITED(raw.status) && WEXITSTATUS(raw.status) == 0) << raw.status;
        EXPECT_EQ(raw.text, nlohmann::json({{"error", refusal}, {"ok", false}}).dump() + "\n");
        EXPECT_TRUE(test::wait_until([&] { return capture.contains("Refused a command connection from uid 65534"); }));

        // `call` says it and fails, rather than reading a restart into it.
        const AsUser called = program_as(
            65534, {"call", "--data-dir", dir.path().string(), "verify_dev_code", R"({"code":"1"})"}, {"NO_COLOR=1"});
        EXPECT_EQ(called.text, "1|" + refusal + "\n");
        // The server goes on answering its own user.
        EXPECT_EQ(raw_call((*socket)->path(), "{\"command\":\"verify_dev_code\",\"args\":{\"code\":\"1\"}}\n"),
                  "{\"ok\":true,\"value\":false}\n");
    }
}

// A call made with no folder named, on a machine where the packaged service
// runs the server: with none on the caller's own folder, it reaches the
// service's, or names the command that does.
TEST(CallCommand, WithNoServerOnItsFolderACallFindsTheServicesServer) {
    test::TempDir service_home;
    test::TempDir elsewhere;
    HeadlessServer service(service_home.path());
    const std::string service_env = "PLIVON_SERVICE_DATA_HOME=" + service_home.path().string();
    const Result reached = test::spawn(elsewhere.path(), {"call", "get_startup_status"}, true, {service_env});
    EXPECT_EQ(reached.code, 0) << reached.err;
    EXPECT_EQ(reached.out, "{\"status\":\"Ready\"}\n");
    // Without the service's folder there is nothing to find.
    const Result none = test::spawn(elsewhere.path(), {"call", "get_startup_status"}, true,
                                    {"PLIVON_SERVICE_DATA_HOME=" + (elsewhere / "none").string()});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err,
              "No server is running on " + (elsewhere / std::string(platform::kAppIdentifier)).string() + ".\n");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for the service's user";

    for (const bool sudo : {true, false}) {
        const SudoOnPath on_path(sudo);
        SCOPED_TRACE(on_path.name());
        // The service's server is another user's: the command that reaches it.
        const std::string expected_line = on_path.as(platform::user_name(65534)) + " plivon-server call --data-dir " +
                                          service.data_dir().string() + R"( set_app_mode '{"mode":"local"}')";
        ASSERT_EQ(::chown(service.socket_path().c_str(), 65534, 65534), 0);
        const Result other = test::spawn(elsewhere.path(), {"call", "set_app_mode", R"({"mode":"local"})"}, true,
                                         {service_env, on_path.env()});
        EXPECT_EQ(other.code, 2);
        EXPECT_EQ(other.err, "No server is running on " + (elsewhere / std::string(platform::kAppIdentifier)).string() +
                                 ". The service's data folder " + service.data_dir().string() + " is the user " +
                                 platform::user_name(65534) + "'s, and only that user may call its server: run\n  " +
                                 expected_line + "\n");
        ASSERT_EQ(::chown(service.socket_path().c_str(), 0, 0), 0);

        // A caller who may not even look into the service's folder is told
        // the same, with the folder's owner.
        ASSERT_EQ(::chown(service_home.path().c_str(), 65533, 65533), 0);
        ASSERT_EQ(::chmod(service_home.path().c_str(), 0700), 0);
        const AsUser hidden = program_as(65534, {"call", "get_app_mode"},
                                         {"APPDATA=/nonexistent", service_env, on_path.env(), "NO_COLOR=1"});
        EXPECT_EQ(hidden.text, "2|No server is running on /nonexistent/" + std::string(platform::kAppIdentifier) +
                                   ". The service's data folder " + service.data_dir().string() + " is the user " +
                                   platform::user_name(65533) + "'s, and only that user may call its server: run\n  " +
                                   on_path.as(platform::user_name(65533)) + " plivon-server call --data-dir " +
                                   service.data_dir().string() + " get_app_mode\n");
        ASSERT_EQ(::chown(service_home.path().c_str(), 0, 0), 0);
    }
}

// What the admin page's first run tells the owner to type: a server that a
// service manager started runs as the service's user, reached through sudo
// where it is installed and root's runuser where not. A server that only
// inherited a service's variables is run by hand.
TEST(CallCommand, TheFirstRunCommandOfAServiceRunsAsItsUserWithSudoOrRunuser) {
    const SudoOnPath with_sudo(true);
    const SudoOnPath without_sudo(false);
    const std::string user = platform::user_name(::geteuid());
    const std::string inherited_pid = "SYSTEMD_EXEC_PID=" + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string before;  // the words before "plivon-server call"
    };
    const std::vector<Case> cases{
        {"a service, sudo installed",
         {std::string(test::kOwnExecPid), "INVOCATION_ID=0123456789abcdef0123456789abcdef", with_sudo.env()},
         with_sudo.as(user) + " "},
        {"a service, no sudo",
         {std::string(test::kOwnExecPid), "INVOCATION_ID=0123456789abcdef0123456789abcdef", without_sudo.env()},
         without_sudo.as(user) + " "},
        {"a program a service ran",
         {inherited_pid, "INVOCATION_ID=0123456789abcdef0123456789abcdef", with_sudo.env()},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessServer server(HeadlessServer::Options{.env = c.env, .through = {}});
        const auto words = test::HttpClient(server.port()).get("/admin/server-call.json");
        ASSERT_EQ(words.status, 200u) << words.body;
        EXPECT_EQ(words.json()["call"], c.before + "plivon-server call --data-dir " + server.data_dir().string());
    }
}

// A server switched to another environment runs in that environment's folder
// inside its application folder: a call that names the application folder
// (say /var/lib/plivon/<id>, the service's) reaches it there.
TEST(CallCommand, ACallOnTheApplicationFolderReachesTheServerOfTheEnvironmentChosenThere) {
    // A cloud that is not there: the switched-to environment is never
    // reached off this machine.
    HeadlessServer server(HeadlessServer::Options{.env = {"PLIVON_CLOUD_API_URL=http://127.0.0.1:9"}, .through = {}});
    const std::string app_folder = server.data_dir().string();
    test::TempDir nowhere;
    const auto call_on = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"call", "--data-dir", app_folder};
        all.insert(all.end(), args.begin(), args.end());
        return test::spawn(nowhere.path(), all, true, {}, {}, 60s);
    };
    const Result switched = call_on({"switch_app_env", R"({"target":"staging","webStorage":{}})"});
    ASSERT_EQ(switched.code, 0) << switched.err;
    ASSERT_TRUE(server.wait_ready(60s)) << "the server did not come back in staging";
    ASSERT_TRUE(std::filesystem::exists(server.data_dir() / "staging" / "plivon.sock"));

    const Result reached = call_on({"get_env_switch_status"});
    EXPECT_EQ(reached.code, 0) << reached.err;
    EXPECT_TRUE(reached.out.starts_with(R"({"current":"staging")")) << reached.out;
    // Once it has stopped, the answer names both folders looked at.
    server.stop();
    const Result none = call_on({"get_startup_status"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "No server is running on " + app_folder + " nor on " + app_folder +
                            "/staging, the folder of the staging environment chosen there.\n");
}

// A call whose JSON gives a key twice, at any depth, is refused whole: read
// as a plain parse does, the last one would win, so a call could look like
// one command and run as another. So is one holding a NUL byte, where the
// parser would stop and run what came before it.
TEST(CallCommand, ACallThatGivesAKeyTwiceOrHoldsANulByteIsRefused) {
    HeadlessServer server;
    const std::string refused_command =
        R"({"error":"the call gives the key \"command\" twice in one object; each key may be given once","ok":false})"
        "\n";
    const std::string nul(1, '\0');
    const std::string refused_nul =
        R"({"error":"the call holds a NUL byte; a call is one line of JSON text","ok":false})"
        "\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases{
        {R"({"command":"get_startup_status","command":"relaunch_app"})", refused_command},
        {R"({"command":"relaunch_app","args":{},"command":"get_startup_status"})", refused_command},
        {R"({"command":"log_warn","args":{"message":"a","message":"b"}})",
         R"({"error":"the call gives the key \"message\" twice in one object; each key may be given once","ok":false})"
         "\n"},
        {R"({"command":"get_startup_status","args":{"a":[{"k":1},{"x":{"k":1,"k":2}}]}})",
         R"({"error":"the call gives the key \"k\" twice in one object; each key may be given once","ok":false})"
         "\n"},
        // The same key in different objects is no repeat.
        {R"({"command":"get_startup_status","args":{"k":1,"o":{"k":2},"a":[{"k":3},{"k":4}]}})",
         "{\"ok\":true,\"value\":{\"status\":\"Ready\"}}\n"},
        {R"({"command":"log_warn","args":{"message":"before the NUL"}})" + nul + R"({"command":"relaunch_app"})",
         refused_nul},
        {R"({"command":"get_startup_status"})" + nul, refused_nul},
        {R"({"command":"log_warn","args":{"message":"a)" + nul + R"(b"}})", refused_nul},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_call(server.socket_path(), c.request + "\n"), c.reply) << c.request;
    // `call` refuses repeated arguments itself.
    const Result r = server.call({"log_warn", R"({"message":"a","message":"b"})"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "The arguments give the key \"message\" twice in one object; give each key once.\n");
    // Nothing restarted: the same process answers, started once.
    EXPECT_TRUE(server.wait_ready(10s));
    const std::string log = test::read_file(server.data_dir().parent_path() / "Plivon Server" / "logs" / "plivon.log");
    EXPECT_EQ(log.find("Restart requested"), std::string::npos) << log;
    // Nothing of a refused call ran.
    EXPECT_EQ(log.find("before the NUL"), std::string::npos) << log;
}

// Whether the child is still running (neither ended nor a zombie).
bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

std::string nested_call(std::size_t depth) {
    return R"({"command":"get_startup_status","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}\n";
}

TEST(CallCommand, ADeeplyNestedArgumentIsRefusedAndTheServerGoesOn) {
    HeadlessServer server;
    const std::string refused = "{\"error\":\"the arguments of a call may not nest deeper than 128\",\"ok\":false}\n";
    struct Case {
        std::size_t depth;
        std::string reply;
    };
    const std::vector<Case> cases{
        {100000, refused},  // once a stack overflow that ended the process
        {1000, refused},
        {130, refused},
        {100, "{\"ok\":true,\"value\":{\"status\":\"Ready\"}}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_call(server.socket_path(), nested_call(c.depth)), c.reply) << c.depth;
        ASSERT_TRUE(running(server.pid())) << "the server died of a call " << c.depth << " deep";
    }
    // Deep but not valid JSON is refused as any broken call is.
    EXPECT_EQ(raw_call(server.socket_path(), std::string(50, '[') + "\n"),
              "{\"error\":\"the call is not valid JSON\",\"ok\":false}\n");
    EXPECT_EQ(server.call({"get_startup_status"}).out, "{\"status\":\"Ready\"}\n");

    // `call` refuses what the server would before it copies the value into
    // its request (which recursed, and overflowed its stack at 20,000
    // levels), and takes what the server takes.
    const auto nested_args = [](std::size_t depth) {
        return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    for (const std::size_t depth : {20000u, 128u}) {
        const Result deep = server.call({"get_startup_status", nested_args(depth)});
        EXPECT_EQ(deep.code, 1) << depth;
        EXPECT_EQ(deep.err, "The arguments of a call may not nest deeper than 128.\n") << depth;
    }
    const Result taken = server.call({"get_startup_status", nested_args(127)});
    EXPECT_EQ(taken.code, 0) << taken.err;
    EXPECT_EQ(taken.out, "{\"status\":\"Ready\"}\n");
}

// Callers that trickle a request a byte at a time used to hold every place
// for good (the limit was per read); a request now has ten seconds in all.
TEST(CallCommand, CallersThatTrickleTheirRequestLoseTheirPlace) {
    HeadlessServer server;
    std::vector<int> slow;
    for (std::size_t i = 0; i < app::kMaxCommandConnections; ++i) {
        const int fd = connect_socket(server.socket_path());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::atomic<int> closed_by_server{0};
    // One byte per connection every second: never a whole request.
    std::thread trickle([&] {
        std::vector<bool> open(slow.size(), true);
        const auto until = Clock::now() + 90s;
        while (!done && Clock::now() < until) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (!open[i]) continue;
                const char byte = i == 0 ? '{' : ' ';
                if (::send(slow[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    open[i] = false;
                    ++closed_by_server;
                }
            }
            for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(100ms);
        }
    });
    // Held at first: the places are all taken (unless this machine took
    // the whole deadline to start the call).
    const auto held_since = Clock::now();
    const Result first = server.call({"get_startup_status"});
    if (first.code == 0) {
        EXPECT_GE(Clock::now() - held_since, 10s) << "answered while every place was held";
    } else {
        EXPECT_EQ(first.err, "too many calls at once; try again\n");
    }
    // Within the request's deadline (and what a loaded machine adds), a
    // place is free again and the call is answered.
    Result answered;
    const bool got = test::wait_until(
        [&] {
            answered = server.call({"get_startup_status"});
            return answered.code == 0;
        },
        60s);
    EXPECT_TRUE(got) << answered.err;
    EXPECT_EQ(answered.out, "{\"status\":\"Ready\"}\n");
    // Every trickling caller was cut off.
    EXPECT_TRUE(test::wait_until([&] { return closed_by_server.load() == static_cast<int>(slow.size()); }, 60s))
        << closed_by_server.load() << " of " << slow.size() << " cut off";
    done = true;
    trickle.join();
    for (const int fd : slow) ::close(fd);
}

// reset_local_data is for a server that could not open its database; on a
// running one the live files stay and the reply names them.
TEST(CallCommand, ResetLocalDataKeepsTheRunningServersDatabase) {
    test::TempDir appdata;
    std::optional<HeadlessServer> server(std::in_place, appdata.path());
    ASSERT_EQ(server->call({"set_app_mode", R"({"mode":"local"})"}).code, 0);
    const auto folder = server->data_dir();
    // The legacy folder is not the server's: it still goes.
    std::filesystem::create_directories(folder / "pgdata" / "base");
    std::ofstream(folder / "pgdata" / "base" / "1") << "x";
    struct stat before{};
    ASSERT_EQ(::stat((folder / "plivon.db").c_str(), &before), 0);

    const Result r = server->call({"reset_local_data"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Failed to delete plivon.db: the running server has it open; plivon.db-wal: the running server has it "
              "open; plivon.db-shm: the running server has it open\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "pgdata"));
    struct stat after{};
    ASSERT_EQ(::stat((folder / "plivon.db").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(std::filesystem::exists(folder / "plivon.db-wal"));

    // The server goes on reading and writing its database...
    EXPECT_EQ(server->call({"get_app_mode"}).out, "\"local\"\n");
    const Result wrote = server->call(
        {"set_backup_config", R"({"enabled":false,"dailyRetain":4,"weeklyRetain":2,"preferredTime":"06:30"})"});
    EXPECT_EQ(wrote.code, 0) << wrote.err;
    // ...and the business is still there after a restart.
    server.reset();
    server.emplace(appdata.path());
    EXPECT_EQ(server->call({"get_app_mode"}).out, "\"local\"\n");
    EXPECT_NE(server->call({"get_backup_config"}).out.find("\"preferred_time\":\"06:30\""), std::string::npos);
}

// A command that restarts the program succeeds when the restart begins.
TEST(CallCommand, ACommandThatRestartsTheProgramSucceedsWhenTheRestartBegins) {
    HeadlessServer server;
    ASSERT_EQ(server.call({"set_app_mode", R"({"mode":"local"})"}).code, 0);
    struct Case {
        std::string command;
        std::string mode_after;  // what the restarted program reads
    };
    const std::vector<Case> cases{
        {"relaunch_app", "\"local\"\n"}, {"reset_database", "null\n"},  // started again on a new database
    };
    for (const auto& c : cases) {
        const Result r = server.call({c.command});
        EXPECT_EQ(r.code, 0) << c.command << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.command;
        EXPECT_EQ(r.err, "The server is restarting, as " + c.command + " asks.\n");
        ASSERT_TRUE(server.wait_ready(60s)) << c.command;
        EXPECT_TRUE(running(server.pid())) << c.command;
        EXPECT_EQ(server.call({"get_app_mode"}).out, c.mode_after) << c.command;
    }
}

TEST(CallCommand, ListsTheCommandsAndReachesAServerByItsDataFolder) {
    // The list needs no server.
    test::TempDir nowhere;
    const Result list = test::spawn(nowhere.path(), {"call", "--list"}, true);
    EXPECT_EQ(list.code, 0) << list.err;
    std::size_t lines = 0;
    for (char ch : list.out) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, commands::command_table().size());
    for (const char* line :
         {"get_startup_status\n", "set_app_mode mode:text [code:text]\n", "log_warn message:text\n",
          "restore_backup path:text [source:text] [publicId:integer] [confirmBillNumbers:true|false]\n",
          "switch_app_env target:text webStorage:{text:text}\n"}) {
        EXPECT_NE(list.out.find(line), std::string::npos) << line;
    }

    HeadlessServer server;
    ASSERT_EQ(server.call({"set_app_mode", R"({"mode":"local"})"}).code, 0);
    // Another login's environment: its own APPDATA, no server there.
    const std::string dir = server.data_dir().string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"call", "get_app_mode"},
         2,
         "",
         "No server is running on " + (nowhere.path() / std::string(platform::kAppIdentifier)).string() + ".\n"},
        {{"call", "--data-dir", dir, "get_app_mode"}, 0, "\"local\"\n", ""},
        {{"call", "--data-dir=" + dir, "get_app_mode"}, 0, "\"local\"\n", ""},
        {{"call", "--data-dir", dir, "set_app_mode", R"({"mode":"LOCAL"})"}, 1, "", "invalid app_mode: LOCAL\n"},
        {{"call", "--data-dir", (nowhere.path() / "none").string(), "get_app_mode"},
         2,
         "",
         "No server is running on " + (nowhere.path() / "none").string() + ".\n"},
        {{"call", "--data-dir"}, 1, "", "--data-dir needs the data folder's path.\n"},
    };
    for (const auto& c : cases) {
        const Result r = test::spawn(nowhere.path(), c.args, true, {}, {}, 30s);
        EXPECT_EQ(r.code, c.code) << c.args.back() << " " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    // A mistyped option of call is refused with its usage.
    const Result bad = test::spawn(nowhere.path(), {"call", "--dta-dir", dir, "get_app_mode"}, true, {}, {}, 30s);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("Unknown option --dta-dir.\nusage: ")) << bad.err;
}

// What the program does with its own command line, before any server starts.
TEST(CommandLine, HelpVersionAndUnknownOptionsEndAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage_out;  // the usage on standard output
        bool usage_err;  // on standard error
        std::string first_line_err;
    };
    const std::vector<Case> cases{
        {{"--help"}, 0, true, false, ""},
        {{"-h"}, 0, true, false, ""},
        {{"--headless", "--help"}, 0, true, false, ""},
        {{"--hedless"}, 2, false, true, "unknown option --hedless"},
        {{"--headless", "-x"}, 2, false, true, "unknown option -x"},
        {{"serve"}, 2, false, true, "unexpected argument serve"},
    };
    for (const auto& c : cases) {
        test::TempDir appdata;
        // With a display set: an option it did not know once opened a window.
        const Result r = test::spawn(appdata.path(), c.args, true, {"DISPLAY=:97"}, {}, 30s);
        const std::string name = c.args.back();
        ASSERT_NE(r.code, test::kStillRunning) << name << ": the program started instead of ending";
        EXPECT_EQ(r.code, c.code) << name;
        if (c.usage_out) {
            EXPECT_TRUE(r.out.starts_with("usage: ")) << name << ": " << r.out;
            EXPECT_EQ(r.err, "") << name;
        } else {
            EXPECT_EQ(r.out, "") << name;
        }
        if (c.usage_err) {
            EXPECT_TRUE(r.err.starts_with(test::program() + ": " + c.first_line_err + "\nusage: ")) << name << r.err;
        }
        const std::string usage = c.usage_out ? r.out : r.err;
        for (const char* part : {"--headless", "call [--data-dir DIR] <command>", "call --list", "--version", "APPDATA",
                                 "PLIVON_LISTEN", "PLIVON_LOG", "PLIVON_CLOUD_API_URL"}) {
            EXPECT_NE(usage.find(part), std::string::npos) << name << ": " << part;
        }
        // Nothing of a server: no data folder, no socket, no log.
        EXPECT_FALSE(std::filesystem::exists(appdata.path() / std::string(platform::kAppIdentifier))) << name;
    }
    test::TempDir appdata;
    const Result version = test::spawn(appdata.path(), {"--version"}, true, {}, {}, 30s);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("plivon-server ") + PLIVON_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace plivon
