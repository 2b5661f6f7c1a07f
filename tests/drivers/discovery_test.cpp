// Network printer discovery over 127.0.0.x only.
#include <gtest/gtest.h>
#include <chrono>
#include <vector>

#include "drivers/discovery.hpp"
#include "json/writer.hpp"
#include "support/loopback_printer.hpp"

namespace plivon::drivers {
namespace {

using test::LoopbackPrinter;

TEST(NetworkDiscovery, FindsListenersInNumericOrder) {
    // Two printers on one port of .30 and .7; .200 listens on another port.
    LoopbackPrinter thirty("127.0.0.30");
    LoopbackPrinter seven("127.0.0.7", thirty.port());
    LoopbackPrinter elsewhere("127.0.0.200");
    auto found = scan_network_printers("127.0.0", thirty.port(), std::chrono::milliseconds(300));
    // Tests running beside this one may listen on the same port number of
    // another loopback address: only this test's three addresses count.
    std::erase_if(found, [](const auto& hit) {
        return hit.ip != "127.0.0.7" && hit.ip != "127.0.0.30" && hit.ip != "127.0.0.200";
    });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].ip, "127.0.0.7");
    EXPECT_EQ(found[1].ip, "127.0.0.30");
    EXPECT_EQ(found[0].port, thirty.port());
    // Probes only connect and close: nothing is sent.
    const auto jobs = seven.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], "");
    EXPECT_EQ(elsewhere.accepted(), 0u);
}

TEST(NetworkDiscovery, ProbeAnswersOnlyWhatConnects) {
    LoopbackPrinter printer;
    auto hit = probe_printer_port("127.0.0.1", printer.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->ip, "127.0.0.1");
    EXPECT_FALSE(probe_printer_port("127.0.0.1", test::closed_port(), std::chrono::milliseconds(300)));
    EXPECT_FALSE(probe_printer_port("not-an-address", printer.port(), std::chrono::milliseconds(300)));
}

TEST(Discovery, RecordsWriteTheirKeys) {
    std::string text;
    DiscoveredUsbPrinter usb;
    json::write(text, usb);
    EXPECT_EQ(text, R"({"vendor_id":0,"product_id":0,"bus":0,"address":0})");
    text.clear();
    usb.name = usb.spooler_name = "Receipt";
    usb.is_spooler = true;
    json::write(text, usb);
    EXPECT_EQ(
        text,
        R"({"vendor_id":0,"product_id":0,"bus":0,"address":0,"name":"Receipt","is_spooler":true,"spooler_name":"Receipt"})");
    text.clear();
    json::write(text, std::vector<DiscoveredNetworkPrinter>{{"127.0.0.7", 9100}});
    EXPECT_EQ(text, R"([{"ip":"127.0.0.7","port":9100}])");
}

}  // namespace
}  // namespace plivon::drivers
