#pragma once
// Finding printers the machine can reach: Bluetooth LE devices, the queues
// of the print spooler, and hosts of the local IPv4 network that accept a
// connection on the raw printing port. The commands only look.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "drivers/ble.hpp"

namespace plivon::drivers {

struct DiscoveredBluetoothPrinter {
    std::string address;  // "AA:BB:CC:DD:EE:FF"
    std::string name;
};
BOOST_DESCRIBE_STRUCT(DiscoveredBluetoothPrinter, (), (address, name))

struct DiscoveredUsbPrinter {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::optional<std::string> name;
    std::optional<bool> is_spooler;
    std::optional<std::string> spooler_name;
    static constexpr std::array<std::string_view, 3> json_omit_if_absent{"name", "is_spooler", "spooler_name"};
};
BOOST_DESCRIBE_STRUCT(DiscoveredUsbPrinter, (), (vendor_id, product_id, bus, address, name, is_spooler, spooler_name))

struct DiscoveredNetworkPrinter {
    std::string ip;
    std::uint16_t port = 9100;
};
BOOST_DESCRIBE_STRUCT(DiscoveredNetworkPrinter, (), (ip, port))

// Probes prefix.1 to prefix.254 on the port at once, each within the limit,
// and answers the hosts that accepted, in numeric address order.
std::vector<DiscoveredNetworkPrinter> scan_network_printers(const std::string& prefix, std::uint16_t port,
                                                            std::chrono::milliseconds limit);
// The scan of the machine's own /24 (the IPv4 address of the interface that
// carries the default route), on port 9100 within 300 ms per host.
std::expected<std::vector<DiscoveredNetworkPrinter>, std::string> discover_network_printers();
// One connection attempt: the host and port when it connects in time.
std::optional<DiscoveredNetworkPrinter> probe_printer_port(const std::string& host, std::uint16_t port,
                                                           std::chrono::milliseconds limit);

// The spooler's queues, one entry each.
std::expected<std::vector<DiscoveredUsbPrinter>, std::string> discover_usb_printers();

// Every Bluetooth LE device each adapter sees during its scan.
std::expected<std::vector<DiscoveredBluetoothPrinter>, std::string> discover_bluetooth_printers();

}  // namespace plivon::drivers
