// Slow clients against the program itself: build/plivon-server runs as a
// child process on a free loopback port with a temporary data folder and a
// low descriptor limit, and raw sockets send heads and bodies as slowly as a
// hostile or broken client would.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "platform/app_env.hpp"
#include "runtime/keys.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace plivon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's own limits, as its operators are told them; the checks below
// leave wide margins around them.
constexpr auto kHeadDeadline = 10s;
constexpr auto kBodyGrace = 10s;
// Long enough for a closed connection to be seen on a loaded machine, short
// of the keep-alive idle timeout (300 s) by far.
constexpr auto kLatestClose = 25s;

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new data folder whose database says the till runs on its own, so the
// owner can be set up over HTTP.
void prepare_standalone_database(const std::filesystem::path& appdata) {
    const auto folder = appdata / std::string(platform::kAppIdentifier);
    std::filesystem::create_directories(folder);
    auto pool = db::open_pool(folder / "plivon.db");
    if (!pool) throw std::runtime_error("open_pool: " + pool.error());
    if (auto m = db::run_migrations(**pool); !m) throw std::runtime_error("run_migrations: " + m.error());
    if (auto w = (*pool)->execute("INSERT INTO cloud_sync_state (key, value) VALUES (?, 'local')",
                                  runtime::keys::kAppMode);
        !w) {
        throw std::runtime_error("app mode: " + w.error().text());
    }
    (*pool)->close();
}

// The program, started with its descriptor limit lowered to `nofile`.
class ServerProcess {
public:
    explicit ServerProcess(rlim_t nofile) : port_(free_loopback_port()) {
        prepare_standalone_database(dir_.path());
        const std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "plivon-server")
                                    .string();
        if (!std::filesystem::exists(bin))
            throw std::runtime_error(bin + " is missing: build the plivon-server target");
        // Everything the child needs is made before fork: other threads run.
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("APPDATA=") || entry.starts_with("PLIVON_") || entry.starts_with("NO_COLOR="))
                continue;
            env_text.emplace_back(entry);
        }
        env_text.push_back("APPDATA=" + dir_.path().string());
        env_text.emplace_back("NO_COLOR=1");
        env_text.push_back("PLIVON_LISTEN=127.0.0.1:" + std::to_string(port_));
        std::vector<char*> envp;
        envp.reserve(env_text.size() + 1);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = bin;
        std::string arg1 = "--headless";
        std::array<char*, 3> argv{arg0.data(), arg1.data(), nullptr};
        const std::string out_path = (dir_.path() / "stdout.txt").string();
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) throw std::runtime_error("cannot open " + out_path);
        const rlimit limit{nofile, nofile};

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            ::execve(bin.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        if (pid_ < 0) throw std::runtime_error("fork failed");

        const auto until = Clock::now() + 30s;
        while (Clock::now() < until && cap_ == 0) {
            std::this_thread::sleep_for(50ms);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the server ended at start-up: " + read_file(out_path));
            }
            const std::string log = read_file(log_path());
            const auto at = log.find("serving up to ");
            if (at != std::string::npos && log.find("Startup ready in ", at) != std::string::npos) {
                cap_ = std::stoul(log.substr(at + 14));
            }
        }
        if (cap_ == 0) throw std::runtime_error("the server did not start within 30 s: " + read_file(out_path));
    }

    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + 20s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // The connection cap the server derived from its descriptor limit.
    std::size_t cap() const { return cap_; }
    std::filesystem::path log_path() const { return dir_.path() / "Plivon Server" / "logs" / "plivon.log"; }
    test::HttpClient client() const { return test::HttpClient(port_); }

private:
    test::TempDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    std::size_t cap_ = 0;
};

using Raw = test::RawConnection;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends `bytes` one at a time every `pause` until the server closes the
// connection or kLatestClose passes; returns when it closed (none: never).
std::optional<Clock::duration> trickle(Raw& conn, std::string_view bytes, std::chrono::milliseconds pause) {
    std::size_t at = 0;
    while (conn.age() < kLatestClose) {
        if (!conn.send(bytes.substr(at % bytes.size(), 1))) return conn.age();
        ++at;
        if (conn.closed_within(pause)) return conn.age();
    }
    return std::nullopt;
}

std::string owner_token(const ServerProcess& server) {
    auto client = server.client();
    const auto setup = client.post_json("/api/v1/auth/local-setup",
                                        R"({"business_name":"Cafe","owner_name":"Asha",)"
                                        R"("owner_email":"owner@example.com","password":"12345678"})");
    if (setup.status != 200) throw std::runtime_error("local set-up failed: " + setup.body);
    return setup.json().at("token").get<std::string>();
}

const std::string kSlowHeadStart = "GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: ";

TEST(SlowClients, AHeadTrickledByteByByteIsCutOffAtItsDeadlineWhileIdleKeepAliveWaits) {
    ServerProcess server(128);
    // A keep-alive connection that has had its answer and then says nothing
    // keeps its place: the head deadline starts with the next request's first
    // byte, not with the last answer.
    Raw idle(server.port());
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(idle.read_until("\r\n\r\n", 5000ms).starts_with("HTTP/1.1 200")) << idle.received();

    Raw slow(server.port());
    const auto closed = trickle(slow, kSlowHeadStart + std::string(1000, 'a'), 250ms);
    ASSERT_TRUE(closed.has_value()) << "a head trickled for " << seconds(kLatestClose) << " s was never cut off";
    std::printf("the trickled head was cut off after %.1f s\n", seconds(*closed));
    EXPECT_GE(*closed, kHeadDeadline - 1s);
    EXPECT_TRUE(slow.received().starts_with("HTTP/1.1 408")) << slow.received();

    EXPECT_FALSE(idle.closed_within(0ms)) << "the idle keep-alive connection was closed";
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(idle.closed_within(5000ms));
    EXPECT_NE(idle.received().find("HTTP/1.1 200", 10), std::string::npos) << idle.received();
}

TEST(SlowClients, ABodyBelowTheMinimumRateIsCutOffAndOneAboveItIsServed) {
    ServerProcess server(128);
    // A body of 600 KiB at about 48 KiB/s takes longer than the grace but
    // keeps well above the minimum rate; it runs beside the slow one.
    constexpr std::size_t kSteadySize = std::size_t{600} * 1024;
    std::string steady_answer;
    std::optional<Clock::duration> steady_took;
    std::thread steady_sender([&] {
        Raw steady(server.port());
        steady.send(
            "POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(kSteadySize) + "\r\n\r\n");
        const std::string piece(std::size_t{24} * 1024, ' ');
        for (std::size_t sent = 0; sent < kSteadySize && steady.age() < kLatestClose; sent += piece.size()) {
            if (!steady.send(piece)) break;
            if (steady.closed_within(500ms)) break;
        }
        steady_took = steady.age();
        steady_answer = steady.read_until("\r\n\r\n", 10000ms);
    });

    Raw slow(server.port());
    ASSERT_TRUE(
        slow.send("POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n"));
    const auto closed = trickle(slow, std::string(1000, ' '), 250ms);
    steady_sender.join();

    ASSERT_TRUE(closed.has_value()) << "a body trickled for " << seconds(kLatestClose) << " s was never cut off";
    std::printf("the trickled body was cut off after %.1f s; the steady one took %.1f s\n", seconds(*closed),
                seconds(steady_took.value_or(Clock::duration{})));
    EXPECT_GE(*closed, kBodyGrace - 1s);
    EXPECT_TRUE(slow.received().starts_with("HTTP/1.1 408")) << slow.received();

    ASSERT_TRUE(steady_took.has_value());
    EXPECT_GT(*steady_took, kBodyGrace) << "the steady body must outlast the grace to show the rate at work";
    // The body is no sign-in record: the route refuses it, after reading it whole.
    EXPECT_TRUE(steady_answer.starts_with("HTTP/1.1 4")) << steady_answer.substr(0, 200);
    EXPECT_FALSE(steady_answer.starts_with("HTTP/1.1 408")) << steady_answer.substr(0, 200);
}

TEST(SlowClients, SlowHeadsPastTheCapLeaveRoomForRealRequests) {
    ServerProcess server(128);
    const std::string token = owner_token(server);
    std::printf("connection cap under a limit of 128 descriptors: %zu\n", server.cap());
    ASSERT_GE(server.cap(), 8u);

    // Requests whose whole head the server has read (it asked for the body
    // with "100 Continue"), with half their body sent, before the flood: they
    // keep their places however many slow heads come. The body is a sign-in
    // record without its device, which the route refuses with 422 once it
    // has it whole.
    const std::string body = R"({"tenant_id":"t","username":"nobody@example.com","password":"wrong-password"})";
    std::vector<Raw> started;
    for (int i = 0; i < 3; ++i) {
        started.emplace_back(server.port());
        ASSERT_TRUE(
            started.back().send("POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
        ASSERT_NE(started.back().read_until("100 Continue\r\n\r\n", 10000ms).find("100 Continue"), std::string::npos);
        ASSERT_TRUE(started.back().send(body.substr(0, 20)));
    }

    auto client = server.client();
    client.set_bearer(token);
    std::vector<Raw> slow;
    const std::size_t flood = 3 * server.cap() + 20;
    for (std::size_t i = 0; i < flood; ++i) {
        slow.emplace_back(server.port());
        slow.back().send(kSlowHeadStart + "a");
        if (i % 16 != 15) continue;
        // Fresh connections each time, as a till that finds its own closed.
        auto health = test::HttpClient(server.port()).get("/health");
        EXPECT_EQ(health.status, 200u) << "after " << i + 1 << " slow heads: " << health.body;
        auto session = client.request("GET", "/api/v1/auth/session", {}, {{"Connection", "close"}});
        EXPECT_EQ(session.status, 200u) << "after " << i + 1 << " slow heads: " << session.body;
    }

    // The flood went past the cap: the oldest slow heads made room.
    std::size_t cut = 0;
    test::wait_until(
        [&] {
            cut = 0;
            for (auto& s : slow) cut += s.closed_within(0ms) ? 1 : 0;
            return cut >= slow.size() - server.cap();
        },
        5000ms);
    std::printf("%zu slow heads sent, %zu closed to make room\n", slow.size(), cut);
    EXPECT_GE(cut, slow.size() - server.cap());

    for (auto& s : started) {
        ASSERT_TRUE(s.send(body.substr(20)));
        const std::string& answer = s.read_until("\r\n\r\nHTTP/1.1 ", 10000ms);
        EXPECT_NE(answer.find("100 Continue\r\n\r\nHTTP/1.1 422"), std::string::npos) << answer.substr(0, 300);
    }
}

}  // namespace
}  // namespace plivon
