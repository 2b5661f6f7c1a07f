// Bluetooth LE printers against a private D-Bus daemon with the BlueZ mock:
// the scan, the address match, the connection, the choice of characteristic
// and the 150-byte slices must all show on the mock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "drivers/discovery.hpp"
#include "drivers/printer.hpp"
#include "drivers/transport.hpp"
#include "support/loopback_printer.hpp"
#include "support/private_bluez.hpp"

namespace plivon::drivers {
namespace {

// Starts a mock of its own for each test, so the recorded writes and the connection state begin
// afresh.
class PrivateBluez : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the start, so a machine that cannot run the mock reports a skip with its
        // reason and not a failure.
        if (const std::string why = test::PrivateBluez::skip_reason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(bluez_.start()) << "the BlueZ mock did not come up";
    }

    // Keyed by characteristic; each entry is a list of writes, with the bytes as hex first and the
    // kind of write second.
    nlohmann::json writes() { return bluez_.writes(); }

    static OutletPrinter ble_printer(const std::string& address) { return test::printer_of("bluetooth", address); }

    test::PrivateBluez bluez_;
};

TEST_F(PrivateBluez, ScanConnectChooseAndWriteSlices) {
    std::string bytes;
    // 301 bytes make two full slices of 150 and one of a single byte. The values wrap past 255, so
    // every byte value occurs, zero included, and the data cannot be treated as text.
    for (int i = 0; i < 301; ++i) bytes.push_back(static_cast<char>(i));
    // The address is given in lower case although discovery reports it in upper case, so the match
    // must ignore case.
    auto sent = send_to_printer(ble_printer("aa:bb:cc:0d:0e:0f"), bytes, "Test print");
    ASSERT_TRUE(sent) << sent.error();
    auto w = writes();
    EXPECT_TRUE(w["char0011"].empty());
    EXPECT_TRUE(w["char0021"].empty());
    ASSERT_EQ(w["char0013"].size(), 3u) << w.dump();
    std::string hex;
    for (auto c : bytes) {
        // Room for two digits and the terminating zero. The cast to unsigned keeps a byte such as
        // 0xff from being widened to a negative number and printed with more digits.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        hex += b;
    }
    // 150 bytes are 300 hex digits, so the slices begin at digits 0, 300 and 600. The last holds
    // just byte 300, which wraps to 2c.
    EXPECT_EQ(w["char0013"][0][0], hex.substr(0, 300));
    EXPECT_EQ(w["char0013"][1][0], hex.substr(300, 300));
    EXPECT_EQ(w["char0013"][2][0], hex.substr(600));
    EXPECT_EQ(w["char0013"][0][1], "command");

    // Still connected: the second send goes straight to the writes.
    ASSERT_TRUE(send_to_printer(ble_printer("AA:BB:CC:0D:0E:0F"), "xyz", "Test print"));
    // The mock's record adds up over both sends: three slices before and one for the short text.
    EXPECT_EQ(writes()["char0013"].size(), 4u);

    auto missing = send_to_printer(ble_printer("AA:BB:CC:00:00:01"), "x", "Test print");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "BLE printer not found: AA:BB:CC:00:00:01");
}

TEST_F(PrivateBluez, DiscoveryListsEveryDevice) {
    auto found = discover_bluetooth_printers();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u);
    std::vector<std::pair<std::string, std::string>> seen;
    // Sorted afterwards, so the test does not depend on the order in which devices are reported.
    // The headphones belong in the list: discovery does not filter by kind.
    for (const auto& d : *found) seen.emplace_back(d.address, d.name);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], std::make_pair(std::string("11:22:33:44:55:66"), std::string("Headphones")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("AA:BB:CC:0D:0E:0F"), std::string("Receipt BLE")));
}

}  // namespace
}  // namespace plivon::drivers
