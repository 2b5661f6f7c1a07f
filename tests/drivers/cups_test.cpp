// The spooler transport against a private CUPS scheduler on loopback whose
// raw queue sends to a loopback printer: the job's bytes must arrive
// unchanged.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/devices.hpp"
#include "drivers/discovery.hpp"
#include "drivers/printer.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"
#include "support/loopback_printer.hpp"
#include "support/private_cups.hpp"

namespace plivon::drivers {
namespace {

using test::LoopbackPrinter;

// Sends print jobs through a CUPS scheduler started for the test and checks the bytes that come
// out, the job titles and the errors of a failed open. SetUp has to bring the scheduler up first,
// because each test builds a spooler from its address and installs it in the shared
// printer_devices(). Sending and discovery then go through that spooler, while printer_ and cups_
// show what arrived.
class PrivateCups : public ::testing::Test {
protected:
    void SetUp() override {
        // Both GTEST_SKIP and FAIL return from SetUp and keep the test body from running, so
        // server_ is set only once the scheduler is up.
        if (const std::string why = test::PrivateCups::skip_reason(); !why.empty()) GTEST_SKIP() << why;
        if (!cups_.start()) FAIL() << "the private CUPS scheduler did not come up on " << cups_.server();
        server_ = cups_.server();
    }

    static OutletPrinter usb_printer(const std::string& queue) { return test::printer_of("usb", queue); }

    LoopbackPrinter printer_;
    // Must stay below printer_: its initialiser needs the printer's address, and destruction in
    // reverse order ends the scheduler first.
    test::PrivateCups cups_{printer_.address()};
    std::string server_;
};

TEST_F(PrivateCups, RawJobReachesThePrinterUnchanged) {
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler = make_cups_spooler(server_);
    }
    std::string bytes;
    // Sixteen runs of 0 to 255, so NUL, ESC and line breaks are all in the job.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i % 256));
    auto sent = send_to_printer(usb_printer("rawq"), bytes, "Receipt INV-7");
    ASSERT_TRUE(sent) << sent.error();
    const auto jobs = printer_.wait_jobs(1, std::chrono::seconds(20));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], bytes);
    // The scheduler lists the job by its title; one from data is kept to
    // printable ASCII.
    ASSERT_TRUE(send_to_printer(usb_printer("rawq"), "y", std::string("KOT \x1B\u20B9 7 #2", 13)));
    printer_.wait_jobs(2, std::chrono::seconds(20));
    // ESC and the three-byte rupee sign are gone but the spaces around them stay, hence two spaces
    // after KOT.
    EXPECT_EQ(cups_.job_titles(), (std::vector<std::string>{"Receipt INV-7", "KOT  7 #2"}));
}

TEST_F(PrivateCups, MissingQueueAndDiscovery) {
    {
        std::lock_guard lock(printer_devices().config_mutex);
        printer_devices().spooler = make_cups_spooler(server_);
    }
    auto missing = send_to_printer(usb_printer("no-such-queue"), "x", "Test print");
    ASSERT_FALSE(missing);
    // rfind at position 0 matches only at the start, so the reason after the prefix is left open.
    EXPECT_EQ(missing.error().rfind("OpenPrinter failed: CUPS open queue 'no-such-queue': ", 0), 0u) << missing.error();
    auto found = discover_usb_printers();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).spooler_name, "rawq");
    EXPECT_EQ(found->at(0).is_spooler, true);

    // A scheduler that is not there fails the open step.
    auto down = send_to_spooler_printer(*make_cups_spooler("127.0.0.1:" + std::to_string(test::closed_port())), "rawq",
                                        "x", "Test print");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().rfind("OpenPrinter failed: CUPS scheduler unreachable at 127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace plivon::drivers
