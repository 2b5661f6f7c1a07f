// Which network printer addresses are hosts the server may connect to: the
// check runs before any name is looked up or any connection is tried.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "drivers/transport.hpp"
#include "support/loopback_printer.hpp"

namespace plivon::drivers {
namespace {

TEST(PrinterHost, HostNamesAndIpv4AddressesOnly) {
    const struct {
        std::string_view address;
        bool host, address_ok;
    } cases[] = {
        {"192.168.1.50", true, true},
        {"192.168.1.50:9101", true, true},
        {"192.168.1.50:abc", true, false},  // sends to 9100, but is not set up that way
        {"192.168.1.50:0", true, false},
        {"192.168.1.50:65536", true, false},
        {"kitchen-printer.local", true, true},
        {"PRN_2:65535", true, true},
        {"localhost", true, true},
        {"256.1.1.1", false, false},
        {"1.2.3", false, false},
        {"", false, false},
        {"bad host", false, false},
        {"-lead.local", false, false},
        {"trail-.local", false, false},
        {"a..b", false, false},
        {"dot.", false, false},
        {"http://10.0.0.1/x", true, false},  // the host part is "http": refused whole when set up
        {"10.0.0.1\r\nHost: x", false, false},
        {"printer;rm", false, false},
        {"[::1]:9100", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_printer_host(split_printer_address(c.address).host), c.host) << c.address;
        EXPECT_EQ(is_printer_network_address(c.address), c.address_ok) << c.address;
    }
    EXPECT_FALSE(is_printer_host(std::string(64, 'a')));
    EXPECT_TRUE(is_printer_host(std::string(63, 'a')));
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefgh.";
    EXPECT_FALSE(is_printer_host(long_name.substr(0, 254)));
}

TEST(PrinterHost, AnAddressThatIsNoHostFailsBeforeAnyConnection) {
    auto r = send_to_printer(test::printer_of("network", "bad host:9100"), "x", "Test print");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid printer address: bad host:9100");
    // A real host still gets its bytes, given by its address (connected to
    // at once) or by its name (looked up first).
    test::LoopbackPrinter printer;
    auto sent = send_to_network_printer(printer.address(), "ok");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(printer.wait_jobs(1).at(0), "ok");
    const std::string port = printer.address().substr(printer.address().rfind(':'));
    auto named = send_to_network_printer("localhost" + port, "by name");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(printer.wait_jobs(2).at(1), "by name");
}

}  // namespace
}  // namespace plivon::drivers
