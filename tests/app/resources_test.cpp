// What the program takes from the system at start: it raises a low soft
// descriptor limit to the hard one (a service manager starts it with 1,024)
// and says both, and an idle server has none of the image library mapped.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "app/headless_server.hpp"
#include "app/program.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

std::filesystem::path log_file(const std::filesystem::path& appdata) {
    return appdata / "Plivon Server" / "logs" / "plivon.log";
}

// The soft limit of this process for the life of the object; the program
// started meanwhile inherits it.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
    bool ok() const { return ok_; }
    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// "Max open files  <soft>  <hard>  files" of a running process.
std::string limits_line(int pid) {
    const std::string limits = test::read_file("/proc/" + std::to_string(pid) + "/limits");
    std::smatch m;
    if (std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))")))
        return m[1].str() + " " + m[2].str();
    return {};
}

TEST(ProgramResources, ALowSoftDescriptorLimitIsRaisedToTheHardOneAndBothAreLogged) {
    test::TempDir appdata;
    std::unique_ptr<test::HeadlessServer> server;
    rlim_t hard = 0;
    {
        // A limit the connection cap would be cut to, under a hard limit well
        // above it (as systemd's 1,024 under 524,288).
        SoftDescriptorLimit low(512);
        ASSERT_TRUE(low.ok());
        hard = low.hard();
        ASSERT_TRUE(hard == RLIM_INFINITY || hard >= 4096)
            << "the hard descriptor limit here is " << hard << ": too low to show a raise";
        server = std::make_unique<test::HeadlessServer>(appdata.path());
    }
    const std::string hard_text = hard == RLIM_INFINITY ? std::string() : std::to_string(hard);
    if (!hard_text.empty()) {
        EXPECT_EQ(limits_line(server->pid()), hard_text + " " + hard_text);
    }

    std::string log;
    ASSERT_TRUE(test::wait_until([&] {
        log = test::read_file(log_file(appdata.path()));
        return log.find("serving up to") != std::string::npos;
    })) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Descriptor limit: soft 512 raised to (\d+), hard (\S+))")))
        << log;
    if (!hard_text.empty()) {
        EXPECT_EQ(m[1].str(), hard_text);
        EXPECT_EQ(m[2].str(), hard_text);
    }
    // The connection cap follows the raised limit, not the 512 it started with.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(serving up to (\d+) connections)"))) << log;
    EXPECT_GT(std::stoull(m[1].str()), 512U) << log;
}

TEST(ProgramResources, AnIdleServerMapsNothingOfTheImageLibrary) {
    test::HeadlessServer server;
    const std::string maps = test::read_file("/proc/" + std::to_string(server.pid()) + "/maps");
    ASSERT_NE(maps.find("/plivon-server"), std::string::npos) << "not the program's maps:\n" << maps;
    EXPECT_EQ(maps.find("libvips"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("plivon-images.so"), std::string::npos) << maps;
}

}  // namespace
}  // namespace plivon
