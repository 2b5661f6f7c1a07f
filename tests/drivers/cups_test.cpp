// The spooler transport against a private CUPS scheduler on loopback whose
// raw queue sends to a loopback printer: the job's bytes must arrive
// unchanged.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/devices.hpp"
#include "drivers/discovery.hpp"
#include "drivers/printer.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

namespace plivon::drivers {
namespace {

using test::LoopbackPrinter;

constexpr const char* kCupsd = "/usr/sbin/cupsd";

class PrivateCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kCupsd) || !std::filesystem::exists("/usr/lib/cups/backend/socket")) {
            GTEST_SKIP() << "no CUPS scheduler on this machine (" << kCupsd
                         << " and its socket backend; scripts/install-deps.sh installs the cups package)";
        }
        namespace fs = std::filesystem;
        const fs::path root = dir_.path();
        for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd"}) fs::create_directories(root / sub);
        // The scheduler hands jobs to its backends under its own user.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        }
        fs::permissions(root, fs::perms::all, fs::perm_options::add);
        port_ = test::closed_port();
        server_ = "127.0.0.1:" + std::to_string(port_);
        std::ofstream(root / "cupsd.conf") << "LogLevel warn\nListen " << server_
                                           << "\nWebInterface No\nBrowsing Off\nDefaultAuthType None\n"
                                              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                              "</Policy>\n";
        std::ofstream files(root / "cups-files.conf");
        files << "ServerRoot " << root.string() << "\nRequestRoot " << (root / "spool").string() << "\nCacheDir "
              << (root / "cache").string() << "\nStateDir " << (root / "state").string() << "\nTempDir "
              << (root / "tmp").string() << "\nErrorLog " << (root / "log/error_log").string() << "\nAccessLog "
              << (root / "log/access_log").string() << "\nPageLog " << (root / "log/page_log").string()
              << "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n";
        if (::geteuid() == 0) files << "User lp\nGroup lp\n";
        files.close();
        std::ofstream(root / "printers.conf") << "<Printer rawq>\nInfo raw\nDeviceURI socket://" << printer_.address()
                                              << "\nState Idle\nStateTime 0\nType 4\nAccepting Yes\nShared No\n"
                                                 "JobSheets none none\nOpPolicy default\nErrorPolicy "
                                                 "abort-job\n</Printer>\n";

        const std::string conf = (root / "cupsd.conf").string();
        const std::string files_conf = (root / "cups-files.conf").string();
        pid_ = test::spawn_process({kCupsd, "-f", "-c", conf, "-s", files_conf});
        if (pid_ <= 0) FAIL() << "could not start " << kCupsd;
        // Ready once the scheduler lists the queue.
        for (int i = 0; i < 100; ++i) {
            auto names = make_cups_spooler(server_)->queue_names();
            if (names && !names->empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the private CUPS scheduler did not come up on " << server_;
    }

    void TearDown() override {
        test::stop_process(pid_);
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler.reset();
    }

    static OutletPrinter usb_printer(const std::string& queue) { return test::printer_of("usb", queue); }

    test::TempDir dir_;
    LoopbackPrinter printer_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string server_;
};

TEST_F(PrivateCups, RawJobReachesThePrinterUnchanged) {
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler = make_cups_spooler(server_);
    }
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i % 256));
    auto sent = send_to_printer(usb_printer("rawq"), bytes);
    ASSERT_TRUE(sent) << sent.error();
    const auto jobs = printer_.wait_jobs(1, std::chrono::seconds(20));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], bytes);
}

TEST_F(PrivateCups, MissingQueueAndDiscovery) {
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler = make_cups_spooler(server_);
    }
    auto missing = send_to_printer(usb_printer("no-such-queue"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("OpenPrinter failed: CUPS open queue 'no-such-queue': ", 0), 0u) << missing.error();
    auto found = discover_usb_printers();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).spooler_name, "rawq");
    EXPECT_EQ(found->at(0).is_spooler, true);

    // A scheduler that is not there fails the open step.
    auto down = send_to_spooler_printer(*make_cups_spooler("127.0.0.1:" + std::to_string(test::closed_port())), "rawq",
                                        "x");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().rfind("OpenPrinter failed: CUPS scheduler unreachable at 127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace plivon::drivers
