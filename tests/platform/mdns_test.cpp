// The mDNS announcement through a real Avahi responder: a private D-Bus
// daemon and an avahi-daemon inside a network namespace of the test's own
// (loopback only, multicast on), browsed with avahi-browse. Nothing reaches
// the machine's own network.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/mdns.hpp"
#include "support/command_output.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using namespace std::chrono_literals;

// Absolute paths, because the suite tests these files for existence and does not search PATH.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";
constexpr const char* kUnshare = "/usr/bin/unshare";

using test::run_capture;

// avahi-browse -p writes a label's special characters as \DDD.
std::string unescape(const std::string& s) {
    // The three digits are decimal, so "Plivon\032POS" becomes "Plivon POS": 32 is the space. A
    // backslash that no digit follows is copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure that all three digits exist before they are cut out and converted.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3))));
            // Skips the digits; the loop's own increment then steps past the last of them.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One resolved service as avahi-browse prints it. Only the name is unescaped; the port stays text,
// and the TXT properties keep their quotes and the order they arrived in.
struct Found {
    std::string name;
    std::string host;
    std::string port;
    std::string txt;
};

// Sets an environment variable for the life of a scope.
class ScopedEnv {
public:
    // The old value is copied before the variable is overwritten, because setenv may invalidate
    // the pointer getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset is removed again, not left empty; code that reads it could treat
    // the two differently.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the old value a second time, possibly after a later scope had set its
    // own.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// One private bus for the whole suite: the D-Bus library reads the system
// bus's address once per process. Each test starts its own avahi-daemon on it.
class PrivateAvahi : public ::testing::Test {
protected:
    // Every way out before the end leaves a reason behind, and SetUp turns that into a skip of
    // each test. A machine without the tools or the rights thus skips the suite instead of failing
    // it.
    static void SetUpTestSuite() {
        skip_reason_ = new std::string();
        for (const char* tool : {kDbusDaemon, kAvahiDaemon, kAvahiBrowse, kUnshare}) {
            if (!std::filesystem::exists(tool)) {
                *skip_reason_ = std::string("no private Avahi on this machine (needs ") + tool +
                                "; scripts/install-deps.sh installs dbus, avahi-daemon and avahi-utils)";
                return;
            }
        }
        // A trial run, since having the tool says nothing about the right to use it. Error output
        // is merged in, so any complaint makes the text differ from "ok".
        if (run_capture(std::string(kUnshare) + " -n -m /bin/true 2>&1 && echo ok") != "ok\n") {
            *skip_reason_ = "cannot make a network namespace here (unshare -n -m needs root)";
            return;
        }
        dir_ = new test::TempDir();
        bus_ = new std::string("unix:path=" + (dir_->path() / "bus").string());
        dbus_ = test::spawn_process({kDbusDaemon, "--session", "--nofork", "--address=" + *bus_});
        // The socket appears once the daemon has bound it; a client connecting earlier would find
        // no bus.
        if (dbus_ <= 0 || !test::wait_until([&] { return std::filesystem::exists(dir_->path() / "bus"); })) {
            *skip_reason_ = "the private dbus-daemon did not start";
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->c_str(), 1);
    }

    // Runs after skipped suites too, when dir_ and bus_ may never have been set; deleting a null
    // pointer does nothing.
    static void TearDownTestSuite() {
        test::stop_process(dbus_);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        delete bus_;
        delete dir_;
        delete skip_reason_;
        bus_ = nullptr;
        dir_ = nullptr;
        skip_reason_ = nullptr;
    }

    void SetUp() override {
        // The skip returns from SetUp, so no daemon is started, and the test body does not run.
        if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
        start_avahi();
    }

    // A fresh avahi-daemon on the private bus, as after a restart.
    void start_avahi() {
        // Each start gets its own log file. The wait below looks for a line in the log, and a
        // restart that reused the file could be satisfied by the previous daemon's line before the
        // new one is up.
        static int round = 0;
        const auto log_path = dir_->path() / ("avahi-" + std::to_string(++round) + ".log");
        const auto conf = dir_->path() / "avahi-daemon.conf";
        // Limited to IPv4 on loopback. The file is closed at the end of the statement, before the
        // daemon is launched to read it.
        std::ofstream(conf) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                               "[publish]\npublish-workstation=no\n";
        // Its own network (loopback only, multicast on) and its own /run for
        // its pid file, so it neither meets the machine's network nor a
        // responder already running here.
        const std::string script =
            "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && ip link set lo up && "
            "ip link set lo multicast on && exec " +
            std::string(kAvahiDaemon) + " --no-drop-root --no-chroot --no-rlimits -f " + conf.string() + " >" +
            log_path.string() + " 2>&1";
        // Neither unshare nor the shell stays in between: unshare replaces itself with the shell,
        // and the script's exec replaces the shell with the daemon. The pid kept here is therefore
        // the daemon's own, and stopping it stops the responder.
        avahi_ = test::spawn_process({kUnshare, "-m", "-n", "/bin/sh", "-c", script});
        ASSERT_GT(avahi_, 0);
        ASSERT_TRUE(test::wait_until(
            [&] {
                // Read from the beginning on each attempt, because the daemon is still appending
                // to it.
                std::ifstream log(log_path);
                const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
                return text.find("Server startup complete") != std::string::npos;
            },
            10s))
            << "the private avahi-daemon did not start";
    }

    // The pid is forgotten after the stop, so TearDown cannot act on a number the system may have
    // given to another process.
    void stop_avahi() {
        test::stop_process(avahi_);
        avahi_ = -1;
    }

    void TearDown() override { test::stop_process(avahi_); }

    // What avahi-browse resolves of the service type now.
    std::vector<Found> browse() {
        // The browser runs outside the daemon's network namespace and still reaches it, because it
        // asks over the bus, whose socket is a file. With -t it exits after listing what is known
        // now, and the timeout bounds a browser that hangs.
        const std::string out = run_capture("DBUS_SYSTEM_BUS_ADDRESS='" + *bus_ + "' timeout 10 " + kAvahiBrowse +
                                            " -rtpk _plivon._tcp 2>/dev/null");
        std::vector<Found> found;
        std::size_t start = 0;
        while (start < out.size()) {
            auto end = out.find('\n', start);
            // A last line without a newline is still read.
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            start = end + 1;
            // Only lines starting with "=" carry resolved data; those for services appearing or
            // leaving have no host or port.
            if (!line.starts_with("=;")) continue;
            std::vector<std::string> f;
            std::size_t p = 0;
            // Nine fields are split off: the fourth is the name, the seventh the host and the
            // ninth the port. What follows is the TXT data, taken whole so that a semicolon inside
            // a property does not cut it.
            for (int i = 0; i < 9; ++i) {
                const auto semi = line.find(';', p);
                f.push_back(line.substr(p, semi - p));
                p = semi + 1;
            }
            found.push_back({unescape(f[3]), f[6], f[8], line.substr(p)});
        }
        return found;
    }

    // The deadline is checked between browses, so a slow browse can carry the wait past the limit.
    // An empty result means the name was never seen.
    std::optional<Found> wait_for(const std::string& name, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& f : browse()) {
                if (f.name == name) return f;
            }
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // An empty text means the suite can run. The pointers are static because the bus outlives the
    // single tests, while avahi_ below belongs to one test.
    static inline std::string* skip_reason_ = nullptr;
    static inline test::TempDir* dir_ = nullptr;
    static inline std::string* bus_ = nullptr;
    static inline pid_t dbus_ = -1;
    pid_t avahi_ = -1;
};

TEST_F(PrivateAvahi, TheServerIsAnnouncedOnItsPortWithItsTxtAndWithdrawnAtStop) {
    // Set before the server starts, since the announced name is built from it.
    ScopedEnv host("HOSTNAME", "till-1");
    // Held by pointer so that the server can be stopped in the middle of the test and its
    // withdrawal observed.
    auto server = std::make_unique<test::TestServer>(test::TestServer::Options{.announce = true});
    const auto found = wait_for("Plivon POS (till-1)");
    ASSERT_TRUE(found) << "not announced";
    EXPECT_EQ(found->port, std::to_string(server->port()));
    EXPECT_TRUE(found->host.ends_with(".local")) << found->host;
    // Exactly the two properties, in either order.
    EXPECT_TRUE(found->txt == R"("path=/api/v1" "version=1")" || found->txt == R"("version=1" "path=/api/v1")")
        << found->txt;
    ASSERT_TRUE(server->running().mdns());
    EXPECT_EQ(server->running().mdns()->state(), platform::MdnsAdvertisement::State::registered);
    server.reset();
    // Polled, because the withdrawal takes a moment to reach the responder's listing.
    EXPECT_TRUE(test::wait_until([&] { return browse().empty(); }));
}

TEST_F(PrivateAvahi, ASecondServerWithTheSameNameIsAnnouncedUnderAnother) {
    auto first = platform::MdnsAdvertisement::start({"Plivon POS (twin)", 41001, {{"version", "1"}}});
    // The first name must be visible before the second service starts; otherwise either of the two
    // could end up with the plain name.
    ASSERT_TRUE(wait_for("Plivon POS (twin)")) << static_cast<int>(first->state()) << " " << first->error();
    auto second = platform::MdnsAdvertisement::start({"Plivon POS (twin)", 41002, {{"version", "1"}}});
    ASSERT_TRUE(test::wait_until([&] { return second->state() == platform::MdnsAdvertisement::State::registered; }));
    // The replacement is asked from the advertisement, not spelled out, so the test does not
    // depend on how it is formed.
    EXPECT_NE(second->name(), "Plivon POS (twin)");
    const auto other = wait_for(second->name());
    ASSERT_TRUE(other);
    // The port tells the two apart: 41002 under the new name shows that it is the second service's
    // record.
    EXPECT_EQ(other->port, "41002");
}

TEST_F(PrivateAvahi, WithoutAResponderTheServerServesOnAndIsAnnouncedOnceOneStarts) {
    ScopedEnv host("HOSTNAME", "till-late");
    // The bus is there; nothing on it answers for Avahi.
    stop_avahi();
    // In place before the server starts, so that warnings logged during startup are counted as
    // well.
    log::Capture capture;
    test::TestServer server(test::TestServer::Options{.announce = true});
    ASSERT_TRUE(server.running().mdns());
    const auto* mdns = server.running().mdns();
    ASSERT_TRUE(test::wait_until([&] { return mdns->state() == platform::MdnsAdvertisement::State::waiting; }));
    EXPECT_FALSE(mdns->error().empty());
    // The missing responder must not keep the API from answering.
    EXPECT_EQ(server.client().get("/health").status, 200u);
    EXPECT_EQ(capture.count("the responder is not running"), 1u);
    // Installed but stopped: the command that starts it.
    EXPECT_EQ(capture.count("`systemctl start avahi-daemon`"), 1u);

    start_avahi();
    const auto found = wait_for("Plivon POS (till-late)");
    ASSERT_TRUE(found) << "not announced once the responder started";
    EXPECT_EQ(found->port, std::to_string(server.port()));
    // The record can be visible to a browser before the advertisement has updated its own state,
    // hence a second wait.
    EXPECT_TRUE(test::wait_until([&] { return mdns->state() == platform::MdnsAdvertisement::State::registered; }));
    EXPECT_EQ(capture.count("the responder is back"), 1u);
}

// Restarts the responder twice under one running server, so that recovering once and then no
// longer noticing would fail.
TEST_F(PrivateAvahi, ARestartedResponderAnnouncesTheServerAgainAndEachChangeIsLoggedOnce) {
    ScopedEnv host("HOSTNAME", "till-2");
    log::Capture capture;
    test::TestServer server(test::TestServer::Options{.announce = true});
    ASSERT_TRUE(wait_for("Plivon POS (till-2)")) << "not announced at first";
    const auto* mdns = server.running().mdns();
    ASSERT_TRUE(mdns);

    for (int restart = 1; restart <= 2; ++restart) {
        stop_avahi();
        // The loss has to be noticed before the responder returns; without this wait the old state
        // could pass for a recovery.
        ASSERT_TRUE(test::wait_until([&] { return mdns->state() == platform::MdnsAdvertisement::State::waiting; }))
            << "restart " << restart << ": state " << static_cast<int>(mdns->state()) << " " << mdns->error();
        start_avahi();
        const auto found = wait_for("Plivon POS (till-2)");
        ASSERT_TRUE(found) << "not announced again after restart " << restart;
        EXPECT_EQ(found->port, std::to_string(server.port()));
        ASSERT_TRUE(test::wait_until([&] { return mdns->state() == platform::MdnsAdvertisement::State::registered; }));
        // The capture spans both rounds, so the totals grow with them: one of each after the first
        // restart, two after the second. A repeated message within a round would push them higher.
        std::size_t lost = 0, back = 0;
        for (const auto& line : capture.lines()) {
            if (line.message.find("the responder went away") != std::string::npos) {
                ++lost;
                EXPECT_EQ(line.level, log::Level::warn) << line.message;
            }
            if (line.message.find("the responder is back") != std::string::npos) {
                ++back;
                EXPECT_EQ(line.level, log::Level::info) << line.message;
            }
        }
        EXPECT_EQ(lost, static_cast<std::size_t>(restart));
        EXPECT_EQ(back, static_cast<std::size_t>(restart));
    }
    // A responder that was there at the start is not reported missing.
    EXPECT_EQ(capture.count("the responder is not running"), 0u);
}

// A box installed without its recommended packages has no responder at
// all: the warning says what tills lose and the command that installs it.
TEST(MdnsAnnouncement, AMissingResponderIsToldWithTheCommandThatInstallsIt) {
    // Needs no daemon: the text depends on whether a file exists at the given path, so an empty
    // folder stands for a box without the package.
    test::TempDir dir;
    const std::string missing = platform::mdns_responder_missing_text(dir / "avahi-daemon");
    EXPECT_TRUE(missing.starts_with("the responder is not running")) << missing;
    EXPECT_NE(missing.find("avahi-daemon is not installed, so tills cannot find this server by name"),
              std::string::npos)
        << missing;
    EXPECT_NE(missing.find("`apt install avahi-daemon`"), std::string::npos) << missing;
    // An empty file is enough, since only its presence decides between the install and the start
    // command.
    std::ofstream(dir / "avahi-daemon") << "";
    const std::string stopped = platform::mdns_responder_missing_text(dir / "avahi-daemon");
    EXPECT_TRUE(stopped.starts_with("the responder is not running")) << stopped;
    EXPECT_EQ(stopped.find("not installed"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("`systemctl start avahi-daemon`"), std::string::npos) << stopped;
}

TEST(MdnsAnnouncement, TheHostTextAndTheRecord) {
    {
        // The inner scope restores HOSTNAME before the second half sets it to an empty text.
        ScopedEnv host("HOSTNAME", "till-1");
        EXPECT_EQ(platform::mdns_host_text(), "till-1");
        const auto service = platform::local_api_service(9388);
        EXPECT_EQ(service.instance, "Plivon POS (till-1)");
        EXPECT_EQ(service.port, 9388);
        EXPECT_EQ(service.txt,
                  (std::vector<std::pair<std::string, std::string>>{{"version", "1"}, {"path", "/api/v1"}}));
    }
    ScopedEnv host("HOSTNAME", "");
    // Filled with zeros and passed one byte short, so the name stays terminated even if it is cut
    // off.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    // Unset, the machine's own name keeps two servers of one shop apart.
    EXPECT_EQ(platform::mdns_host_text(), name[0] ? std::string(name) : std::string("plivon-desktop"));
}

TEST(LocalAddress, FoundThroughTheRouteOrNone) {
    // Loopback is always routable: the socket's own address is loopback.
    EXPECT_EQ(platform::local_ip_address("127.0.0.1"), "127.0.0.1");
    // Text that is not an address gives no result, not an error or a made-up address.
    EXPECT_EQ(platform::local_ip_address("not an address"), std::nullopt);
}

}  // namespace
}  // namespace plivon
