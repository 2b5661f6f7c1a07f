// The HTTP transport under hostile input and resource exhaustion, through the
// real server on loopback with raw sockets where a well-behaved client cannot
// send the shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/log.hpp"
#include "support/raw_connection.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;

std::string chunked(std::string_view method, std::string_view target, std::string_view chunks) {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// A request that the server cannot hold gets its answer and its connection
// closed: the raw read ends well before its own timeout.
struct Answer {
    std::string bytes;
    bool closed;
};
Answer send_raw(test::TestServer& server, const std::string& bytes) {
    constexpr int kTimeoutMs = 8000;
    const auto started = std::chrono::steady_clock::now();
    Answer a{server.client().raw(bytes, kTimeoutMs), false};
    a.closed = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kTimeoutMs - 1000);
    return a;
}

TEST(HttpTransport, OversizedTrailersEndOnlyTheirOwnConnection) {
    test::TestServer server(test::TestServer::Options{.io_threads = 2});
    const std::string trailer = chunked("POST", "/health", "0\r\nX-T: " + std::string(70'000, 'a') + "\r\n\r\n");
    // Each of these once ended an I/O thread; with two threads, twenty of
    // them left nothing to serve.
    for (int i = 0; i < 20; ++i) {
        const Answer a = send_raw(server, trailer);
        ASSERT_TRUE(a.bytes.starts_with("HTTP/1.1 431")) << "round " << i << ": " << a.bytes.substr(0, 200);
        EXPECT_TRUE(a.closed) << "round " << i;
    }
    auto health = server.client().get("/health");
    EXPECT_EQ(health.status, 200u);
}

TEST(HttpTransport, ChunkedShapesPastTheReadBufferAreRefused) {
    test::TestServer server(test::TestServer::Options{.io_threads = 1});
    std::string many_fields = "0\r\n";
    for (int i = 0; i < 80; ++i) many_fields += "X-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    many_fields += "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* status_line;
    };
    const std::vector<Case> cases = {
        {"many small trailer fields", chunked("POST", "/health", many_fields), "HTTP/1.1 431"},
        {"a chunk line with a huge extension",
         chunked("POST", "/health", "5;" + std::string(70'000, 'e') + "\r\nhello\r\n0\r\n\r\n"), "HTTP/1.1 431"},
        {"a head past the header limit",
         "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70'000, 'c') + "\r\n\r\n", "HTTP/1.1 431"},
        {"a small trailer is read as usual", chunked("GET", "/health", "2\r\n{}\r\n0\r\nX-T: ok\r\n\r\n"),
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        const Answer a = send_raw(server,
                                  c.bytes + (std::string_view(c.status_line) == "HTTP/1.1 200"
                                                 ? "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                                                 : ""));
        EXPECT_TRUE(a.bytes.starts_with(c.status_line)) << c.name << ": " << a.bytes.substr(0, 200);
        EXPECT_TRUE(a.closed) << c.name;
    }
    EXPECT_EQ(server.client().get("/health").status, 200u);
}

TEST(HttpTransport, ExpectContinueOverTheLimitIsRefusedBeforeTheBody) {
    test::TestServer server;
    // Only the head is sent: the answer must come without the body.
    const Answer over = send_raw(server,
                                 "POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(over.bytes.starts_with("HTTP/1.1 413")) << over.bytes.substr(0, 200);
    EXPECT_EQ(over.bytes.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(over.closed);

    // Within the limit the client is told to go on and the body is read.
    const std::string body = R"({"tenant_id":"t","username":"u@example.com","password":"x"})";
    const Answer within = send_raw(server,
                                   "POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                   "application/json\r\nConnection: close\r\nExpect: 100-continue\r\n"
                                   "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(within.bytes.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 ")) << within.bytes.substr(0, 200);
    EXPECT_EQ(within.bytes.find("HTTP/1.1 413"), std::string::npos);
}

// A blocking loopback connection to the server, or -1.
int connect_to(std::uint16_t port, int fd = -1) {
    if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A POST whose head has arrived whole and whose body is still coming: the
// server answers "100 Continue" once it has read the head.
test::RawConnection post_past_its_head(std::uint16_t port) {
    test::RawConnection c(port);
    c.send(
        "POST /api/v1/auth/signin HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    c.read_until("100 Continue\r\n\r\n", std::chrono::milliseconds(5000));
    return c;
}

TEST(HttpTransport, ConnectionsPastTheCapAreAnsweredBusyAndClosed) {
    test::TestServer server(test::TestServer::Options{.max_connections = 4});
    // Requests past their heads hold every place; none of them may be closed
    // to make room.
    std::vector<test::RawConnection> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(post_past_its_head(server.port()));
        ASSERT_NE(busy.back().received().find("100 Continue"), std::string::npos) << i;
    }
    ASSERT_TRUE(test::wait_until([&] { return server.http().open_connections() == 4; }));
    const Answer refused = send_raw(server, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503")) << refused.bytes.substr(0, 200);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(server.http().open_connections(), 4u);
    for (auto& c : busy) EXPECT_FALSE(c.closed_within(std::chrono::milliseconds(0)));

    busy.pop_back();
    ASSERT_TRUE(test::wait_until([&] { return server.http().open_connections() == 3; }));
    EXPECT_EQ(server.client().get("/health").status, 200u);
}

// Near the cap a new connection takes the place of the connection that has
// waited longest for the rest of its head, then of the one idle longest
// between requests; a request past its head keeps its place, and the last
// places go to loopback clients.
TEST(HttpTransport, NearTheCapSlowHeadsAreClosedFirstThenIdleKeepAlive) {
    // One I/O thread: each connection's state is settled before the next
    // connection is served. A cap of 6 keeps its last 2 places.
    test::TestServer server(test::TestServer::Options{.io_threads = 1, .max_connections = 6});
    test::RawConnection idle(server.port());
    idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.read_until("\r\n\r\n", std::chrono::milliseconds(5000)).starts_with("HTTP/1.1 200"));
    test::RawConnection body = post_past_its_head(server.port());
    ASSERT_NE(body.received().find("100 Continue"), std::string::npos);
    test::RawConnection older_head(server.port());
    older_head.send("GET /health HTTP/1.1\r\nHost: t\r\n");
    test::RawConnection newer_head(server.port());
    ASSERT_TRUE(test::wait_until([&] { return server.http().open_connections() == 4; }));

    struct Step {
        const char* closes;
        test::RawConnection* closed;
    };
    const std::vector<Step> steps = {
        {"the older slow head", &older_head},
        {"the newer slow head", &newer_head},
        {"the idle keep-alive connection", &idle},
    };
    std::vector<test::RawConnection*> open = {&idle, &body, &older_head, &newer_head};
    std::vector<test::RawConnection> arrived;
    arrived.reserve(5);
    for (const auto& step : steps) {
        arrived.push_back(post_past_its_head(server.port()));
        EXPECT_NE(arrived.back().received().find("100 Continue"), std::string::npos) << step.closes;
        EXPECT_TRUE(step.closed->closed_within(std::chrono::milliseconds(5000))) << step.closes << " is still open";
        std::erase(open, step.closed);
        for (auto* c : open) EXPECT_FALSE(c->closed_within(std::chrono::milliseconds(0))) << "with " << step.closes;
        ASSERT_TRUE(test::wait_until([&] { return server.http().open_connections() == 4; })) << step.closes;
    }
    // Nothing left to close: the two last places still take loopback clients,
    // and past the cap a client is answered 503.
    for (int i = 0; i < 2; ++i) {
        arrived.push_back(post_past_its_head(server.port()));
        EXPECT_NE(arrived.back().received().find("100 Continue"), std::string::npos) << "last place " << i;
    }
    const Answer refused = send_raw(server, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503")) << refused.bytes.substr(0, 200);

    // The request past its head was never chosen: it gets its answer.
    body.send(R"({"a":"b"} )");
    EXPECT_NE(body.read_until("\r\n\r\nHTTP/1.1 4", std::chrono::milliseconds(5000)).find("\r\n\r\nHTTP/1.1 4"),
              std::string::npos)
        << body.received();
}

TEST(HttpTransport, TheDerivedCapStaysBelowTheDescriptorLimit) {
    test::TestServer server;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit in force";
    EXPECT_LT(server.http().max_connections() + 64, limit.rlim_cur);
    EXPECT_GE(server.http().max_connections(), 16u);
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Out of descriptors, accept fails for every waiting connection. Each test
// runs in a process of its own, so lowering this process's limit touches no
// other test; it is restored before the checks that need descriptors.
TEST(HttpTransport, OutOfDescriptorsTheAcceptLoopBacksOffAndLogsOnce) {
    test::TestServer server(test::TestServer::Options{.io_threads = 2});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

    // Sockets made now, connected once no descriptor is left, so every
    // connection waits in the backlog for an accept that cannot succeed.
    std::vector<int> waiting;
    waiting.reserve(10);
    for (int i = 0; i < 10; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(*std::min_element(waiting.begin(), waiting.end()), 0);
    // The lowest free descriptor: with the limit there, none is left.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);

    log::Capture capture;
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int& fd : waiting) ASSERT_EQ(connect_to(server.port(), fd), fd);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double cpu_used = cpu_seconds() - cpu_before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    const std::size_t failures = capture.count("accept failed");
    std::printf("out of descriptors for 2 s: %zu accept-failure lines, %.3f CPU-seconds\n", failures, cpu_used);
    EXPECT_GE(failures, 1u);  // the condition was really met
    EXPECT_LE(failures, 2u);
    // A loop that retries at once burns a whole core; backing off costs little.
    EXPECT_LT(cpu_used, 0.5);

    // Descriptors back: the waiting connections are taken and served.
    for (int fd : waiting) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buf[64] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        EXPECT_TRUE(n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 200")) << std::string(buf, n > 0 ? n : 0);
        ::close(fd);
    }
    EXPECT_EQ(server.client().get("/health").status, 200u);
}

}  // namespace
}  // namespace plivon
