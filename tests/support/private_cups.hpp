#pragma once
// A private CUPS scheduler on a loopback port, run for one test, with one
// raw queue ("rawq") that sends its jobs to a printer on loopback. The
// spooler transport is pointed at it while it runs.
//
//   test::PrivateCups cups(printer.address());
//   if (!cups.skip_reason().empty()) GTEST_SKIP() << cups.skip_reason();
//   ASSERT_TRUE(cups.start()) << "...";

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/devices.hpp"
#include "drivers/spooler.hpp"
#include "support/loopback_printer.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {

class PrivateCups {
public:
    static constexpr const char* kCupsd = "/usr/sbin/cupsd";

    explicit PrivateCups(std::string printer_address) : printer_address_(std::move(printer_address)) {}
    ~PrivateCups() {
        stop_process(pid_);
        std::lock_guard lock(drivers::printer_devices().config_mutex);
        drivers::printer_devices().spooler.reset();
    }
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // Why the scheduler cannot run on this machine; empty when it can.
    static std::string skip_reason() {
        if (std::filesystem::exists(kCupsd) && std::filesystem::exists("/usr/lib/cups/backend/socket")) return {};
        return std::string("no CUPS scheduler on this machine (") + kCupsd +
               " and its socket backend; scripts/install-deps.sh installs the cups package)";
    }

    // Starts the scheduler and waits until it lists its queue; false when it
    // did not come up.
    bool start() {
        namespace fs = std::filesystem;
        const fs::path root = dir_.path();
        for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd"}) fs::create_directories(root / sub);
        // The scheduler hands jobs to its backends under its own user.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        }
        fs::permissions(root, fs::perms::all, fs::perm_options::add);
        server_ = "127.0.0.1:" + std::to_string(closed_port());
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
        std::ofstream(root / "printers.conf") << "<Printer rawq>\nInfo raw\nDeviceURI socket://" << printer_address_
                                              << "\nState Idle\nStateTime 0\nType 4\nAccepting Yes\nShared No\n"
                                                 "JobSheets none none\nOpPolicy default\nErrorPolicy "
                                                 "abort-job\n</Printer>\n";
        pid_ = spawn_process(
            {kCupsd, "-f", "-c", (root / "cupsd.conf").string(), "-s", (root / "cups-files.conf").string()});
        if (pid_ <= 0) return false;
        for (int i = 0; i < 100; ++i) {
            auto names = drivers::make_cups_spooler(server_)->queue_names();
            if (names && !names->empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Points the spooler transport ("usb" printers) at this scheduler.
    void use_for_usb_printers() const {
        std::lock_guard lock(drivers::printer_devices().config_mutex);
        drivers::printer_devices().spooler = drivers::make_cups_spooler(server_);
    }

    const std::string& server() const { return server_; }

    // The titles of the queue's jobs, finished ones included, oldest first.
    std::vector<std::string> job_titles() const {
        std::vector<std::string> titles;
        const std::size_t colon = server_.rfind(':');
        http_t* http = httpConnect2(server_.substr(0, colon).c_str(), std::stoi(server_.substr(colon + 1)), nullptr,
                                    AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (http == nullptr) return titles;
        cups_job_t* jobs = nullptr;
        const int n = cupsGetJobs2(http, &jobs, "rawq", 0, CUPS_WHICHJOBS_ALL);
        for (int i = 0; i < n; ++i) titles.emplace_back(jobs[i].title != nullptr ? jobs[i].title : "");
        cupsFreeJobs(n, jobs);
        httpClose(http);
        return titles;
    }

private:
    std::string printer_address_;
    TempDir dir_;
    pid_t pid_ = -1;
    std::string server_;
};

}  // namespace plivon::test
