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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_socket.hpp"
#include "app/headless_server.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "base/log.hpp"
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "support/temp_dir.hpp"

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
        {{"get_App_mode"}, 1, "", "command get_App_mode not found\n"},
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
    auto dispatcher = std::make_shared<desktop_commands::Dispatcher>(shell);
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

TEST(CallCommand, AnotherUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    test::TempDir dir;
    platform::Shell shell({});
    auto dispatcher = std::make_shared<desktop_commands::Dispatcher>(shell);
    auto socket = app::CommandSocket::start(dir.path(), dispatcher);
    ASSERT_TRUE(socket) << socket.error();
    // Opened up on purpose, so only the peer check stands in the way.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((*socket)->path().c_str(), 0666);
    log::Capture capture;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        const std::string reply = raw_call((*socket)->path(),
                                           "{\"command\":\"verify_dev_code\",\"args\":{\"code\":\"1\"}}\n");
        ::_exit(reply.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got a reply";
    const auto until = Clock::now() + 30s;
    while (!capture.contains("Refused a command connection from uid 65534") && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(capture.contains("Refused a command connection from uid 65534"));
}

}  // namespace
}  // namespace plivon
