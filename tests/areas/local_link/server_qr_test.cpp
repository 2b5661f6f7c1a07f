// GET /api/v1/server/qr: the address other devices reach this server at, and
// the caller's outlet name.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mdns.hpp"
#include "support/builders.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

class ServerQr : public staff_test::ServerFixture {};

TEST_F(ServerQr, TheAddressThePortItListensOnAndTheOutletNameOfTheToken) {
    seed().outlet({.id = "out-1", .business = "biz-1", .name = "Main Street"});
    // The fixture's server listens on a port of its own, not 9388: the code
    // must name that one.
    const std::string url = "http://" + platform::lan_address().value_or("127.0.0.1") + ":" +
                            std::to_string(server_->port());
    struct Case {
        const char* name;
        test::Caller caller;
        const char* outlet_name;
    };
    const Case cases[] = {
        {"its outlet", {.outlet = std::string("out-1")}, "Main Street"},
        {"no outlet in the token", {.outlet = std::nullopt}, "Plivon POS"},
        {"an outlet not here", {.outlet = std::string("out-elsewhere")}, "Plivon POS"},
    };
    for (const auto& c : cases) {
        as(c.caller);
        auto r = get("/server/qr");
        ASSERT_EQ(r.status, 200u) << c.name;
        // Both keys, url first.
        EXPECT_EQ(r.body, nlohmann::ordered_json({{"url", url}, {"outlet_name", c.outlet_name}}).dump()) << c.name;
    }
    http().set_bearer(std::nullopt);
    EXPECT_EQ(get("/server/qr").status, 401u);
}

// Interfaces of a network without a gateway, in the order they are listed:
// a private one that is down, a public one, the private one to name, and a
// later private one. A dummy link where the kernel has them, else an empty
// bridge (it too is up without anything behind it).
constexpr const char* kMakeInterfaces =
    "ip link set lo up && "
    "for i in 0 1 2 3; do ip link add pq$i type dummy 2>/dev/null || ip link add pq$i type bridge || exit 1; done && "
    "ip addr add 10.9.9.9/24 dev pq0 && "
    "ip addr add 203.0.113.5/24 dev pq1 && ip link set pq1 up && "
    "ip addr add 192.168.77.5/24 dev pq2 && ip link set pq2 up && "
    "ip addr add 172.20.0.9/16 dev pq3 && ip link set pq3 up";

// A shop network without a gateway: a network namespace of the test's own
// with such interfaces and no default route. The first interface that is
// up, not loopback and private wins; a down one and a public one do not.
TEST(ServerQrWithoutGateway, TheFirstUpPrivateInterfaceIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        int code = 2;
        if (::unshare(CLONE_NEWNET) != 0) {
            report = "unshare failed";
        } else if (std::system(kMakeInterfaces) != 0) {
            report = "ip could not make the interfaces";
        } else {
            try {
                test::TestServer server;
                test::HttpClient client(server.port());
                client.set_bearer(test::token_for(server));
                const auto r = client.get("/api/v1/server/qr");
                const auto body = nlohmann::json::parse(r.body);
                report = body.value("url", std::string()) + " " + std::to_string(server.port());
                code = 0;
            } catch (const std::exception& e) {
                report = std::string("server: ") + e.what();
            }
        }
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    const auto space = report.rfind(' ');
    ASSERT_NE(space, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, space), "http://192.168.77.5:" + report.substr(space + 1));
}

TEST(PrivateAddress, OnlyTheThreePrivateRangesCount) {
    struct Case {
        const char* address;
        bool is_private;
    };
    const Case cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},   {"172.31.255.254", true},
        {"172.15.255.255", false}, {"172.32.0.1", false},    {"192.168.1.20", true}, {"192.169.0.1", false},
        {"127.0.0.1", false},      {"169.254.3.4", false},   {"8.8.8.8", false},     {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_private_ipv4(c.address), c.is_private) << c.address;
}

}  // namespace
}  // namespace plivon
