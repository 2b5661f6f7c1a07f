#include "drivers/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "drivers/ble.hpp"
#include "drivers/bluez.hpp"
#include "drivers/devices.hpp"
#include "drivers/spooler.hpp"

namespace plivon::drivers {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<DiscoveredNetworkPrinter> probe_printer_port(const std::string& host, std::uint16_t port,
                                                           std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    asio::io_context io;
    tcp::socket socket(io);
    asio::steady_timer timer(io);
    bool connected = false;
    timer.expires_after(limit);
    timer.async_wait([&](const boost::system::error_code& e) {
        if (!e) socket.close(ec);
    });
    socket.async_connect(tcp::endpoint(address, port), [&](const boost::system::error_code& e) {
        connected = !e;
        timer.cancel();
    });
    io.run();
    if (!connected) return std::nullopt;
    socket.close(ec);
    return DiscoveredNetworkPrinter{host, port};
}

std::vector<DiscoveredNetworkPrinter> scan_network_printers(const std::string& prefix, std::uint16_t port,
                                                            std::chrono::milliseconds limit) {
    std::vector<std::future<std::optional<DiscoveredNetworkPrinter>>> probes;
    probes.reserve(254);
    for (int n = 1; n <= 254; ++n) {
        probes.push_back(
            std::async(std::launch::async, probe_printer_port, prefix + "." + std::to_string(n), port, limit));
    }
    std::vector<DiscoveredNetworkPrinter> found;
    for (auto& probe : probes) {
        try {
            if (auto hit = probe.get()) found.push_back(std::move(*hit));
        } catch (const std::exception& e) {
            // A probe that ended abnormally adds nothing, but says why.
            log::warn(log::target::kPrinters, "printer probe failed: {}", e.what());
        }
    }
    auto octets = [](const std::string& ip) {
        std::vector<int> parts;
        std::stringstream in(ip);
        for (std::string piece; std::getline(in, piece, '.');) parts.push_back(std::atoi(piece.c_str()));
        return parts;
    };
    std::stable_sort(found.begin(), found.end(),
                     [&](const auto& a, const auto& b) { return octets(a.ip) < octets(b.ip); });
    return found;
}

namespace {

// The interface that carries the IPv4 default route, from the kernel's table.
std::optional<std::string> default_route_interface() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        fields >> iface >> destination;
        if (destination == "00000000") return iface;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<DiscoveredNetworkPrinter>, std::string> discover_network_printers() {
    const auto iface = default_route_interface();
    if (!iface) {
        return std::unexpected(
            "Failed to get local IP: The Local IP Address wasn't available in the network interfaces list/table");
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::unexpected("Failed to get local IP: An error occurred executing the underlying strategy error.\n" +
                               std::string(std::strerror(errno)));
    }
    std::optional<std::string> local;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || *iface != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        local = text;
        break;
    }
    freeifaddrs(list);
    if (!local) {
        return std::unexpected(
            "Failed to get local IP: The Local IP Address wasn't available in the network interfaces list/table");
    }
    std::vector<std::string> pieces;
    std::stringstream in(*local);
    for (std::string piece; std::getline(in, piece, '.');) pieces.push_back(piece);
    if (pieces.size() < 3) return std::unexpected("Invalid local IP");
    return scan_network_printers(pieces[0] + "." + pieces[1] + "." + pieces[2], 9100, std::chrono::milliseconds(300));
}

std::expected<std::vector<DiscoveredBluetoothPrinter>, std::string> discover_bluetooth_printers() {
    PrinterDevices& devices = printer_devices();
    std::function<std::expected<std::shared_ptr<BleCentral>, std::string>()> factory;
    std::chrono::milliseconds wait;
    {
        std::lock_guard config(devices.config_mutex);
        factory = devices.ble_factory;
        wait = devices.discovery_scan_wait;
    }
    // A central of its own: discovery never waits on a print in progress.
    auto central = factory ? factory() : make_bluez_central("");
    if (!central) return std::unexpected("BLE adapters: " + central.error());
    auto adapters = (*central)->adapters();
    if (!adapters) return std::unexpected("BLE adapters: " + adapters.error());
    if (adapters->empty()) return std::unexpected("No BLE adapters found");
    std::vector<DiscoveredBluetoothPrinter> found;
    for (const auto& adapter : *adapters) {
        if (auto started = adapter->start_scan(); !started) return std::unexpected("BLE scan: " + started.error());
        std::this_thread::sleep_for(wait);
        auto peripherals = adapter->peripherals();
        if (!peripherals) return std::unexpected("BLE peripherals: " + peripherals.error());
        for (const auto& p : *peripherals) {
            auto name = p->advertised_name();
            if (!name) continue;
            found.push_back({format_ble_address(p->address()), name->value_or("Unknown BLE Device")});
        }
        adapter->stop_scan();
    }
    return found;
}

}  // namespace plivon::drivers

namespace plivon::drivers {

std::expected<std::vector<DiscoveredUsbPrinter>, std::string> discover_usb_printers() {
    PrinterDevices& devices = printer_devices();
    std::shared_ptr<Spooler> spooler;
    {
        std::lock_guard config(devices.config_mutex);
        spooler = devices.spooler;
    }
    if (!spooler) spooler = make_cups_spooler("");
    auto names = spooler->queue_names();
    if (!names) return std::unexpected("Failed to list the spooler's printers: " + names.error());
    std::vector<DiscoveredUsbPrinter> found;
    for (const auto& name : *names) {
        DiscoveredUsbPrinter p;
        p.name = name;
        p.is_spooler = true;
        p.spooler_name = name;
        found.push_back(std::move(p));
    }
    return found;
}

}  // namespace plivon::drivers
