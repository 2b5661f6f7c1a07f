#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/ble.hpp"
#include "drivers/bluez.hpp"
#include "drivers/devices.hpp"
#include "drivers/printer.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"

namespace plivon::drivers {

PrinterDevices& printer_devices() {
    static PrinterDevices devices;
    return devices;
}

std::string format_ble_address(const std::array<std::uint8_t, 6>& address) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    return buf;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

SendResult send_to_ble_printer(const OutletPrinter& printer, std::string_view bytes) {
    PrinterDevices& devices = printer_devices();
    const std::string target = lower(printer.address);

    // Fast path: a printer still connected from an earlier send.
    {
        std::lock_guard connections(devices.ble_connections);
        auto it = devices.connected.find(target);
        if (it != devices.connected.end()) {
            auto connected = it->second->is_connected();
            if (connected && *connected) return write_ble_chunks(*it->second, bytes);
        }
    }

    std::lock_guard manager(devices.ble_manager);
    if (!devices.ble_central) {
        std::function<std::expected<std::shared_ptr<BleCentral>, std::string>()> factory;
        {
            std::lock_guard config(devices.config_mutex);
            factory = devices.ble_factory;
        }
        auto central = factory ? factory() : make_bluez_central("");
        if (!central) return std::unexpected("BLE adapters: " + central.error());
        devices.ble_central = *central;
    }
    auto adapters = devices.ble_central->adapters();
    if (!adapters) return std::unexpected("BLE adapters: " + adapters.error());
    if (adapters->empty()) return std::unexpected("No BLE adapters found");

    std::shared_ptr<BlePeripheral> found;
    for (const auto& adapter : *adapters) {
        if (auto started = adapter->start_scan(); !started) return std::unexpected("BLE scan: " + started.error());
        std::this_thread::sleep_for(devices.ble_scan_wait);
        adapter->stop_scan();
        auto peripherals = adapter->peripherals();
        if (!peripherals) continue;
        for (const auto& p : *peripherals) {
            if (lower(format_ble_address(p->address())) == target) {
                found = p;
                break;
            }
        }
        if (found) break;
    }
    if (!found) return std::unexpected("BLE printer not found: " + printer.address);

    auto connected = found->is_connected();
    if (!connected || !*connected) {
        if (auto c = found->connect(); !c) return std::unexpected("BLE connect: " + c.error());
    }
    if (auto d = found->discover_services(); !d) return std::unexpected("BLE discover: " + d.error());
    {
        std::lock_guard connections(devices.ble_connections);
        devices.connected[target] = found;
    }
    return write_ble_chunks(*found, bytes);
}

}  // namespace

SendResult write_ble_chunks(BlePeripheral& peripheral, std::string_view bytes) {
    if (peripheral.services().empty()) {
        if (auto d = peripheral.discover_services(); !d) return std::unexpected("BLE re-discover: " + d.error());
    }
    std::vector<GattService> services = peripheral.services();
    std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    std::optional<GattCharacteristic> chosen;
    for (auto& service : services) {
        std::sort(service.characteristics.begin(), service.characteristics.end(),
                  [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
        for (const auto& c : service.characteristics) {
            if (c.properties & (kBleWrite | kBleWriteWithoutResponse)) {
                chosen = c;
                break;
            }
        }
        if (chosen) break;
    }
    if (!chosen) return std::unexpected("BLE: no writable characteristic found");
    const bool with_response = (chosen->properties & kBleWriteWithoutResponse) == 0;
    for (std::size_t at = 0; at < bytes.size(); at += kBleSliceBytes) {
        auto w = peripheral.write(*chosen, bytes.substr(at, kBleSliceBytes), with_response);
        if (!w) return std::unexpected("BLE write: " + w.error());
    }
    return {};
}

SendResult send_to_printer(const OutletPrinter& printer, std::string_view bytes, std::string_view job_title) {
    PrinterDevices& devices = printer_devices();
    if (printer.connection_type == "network") {
        NetworkLimits limits;
        {
            std::lock_guard config(devices.config_mutex);
            limits = devices.network_limits;
        }
        return send_to_network_printer(printer.address, bytes, limits);
    }
    if (printer.connection_type == "usb") {
        std::shared_ptr<Spooler> spooler;
        {
            std::lock_guard config(devices.config_mutex);
            spooler = devices.spooler;
        }
        if (!spooler) {
            spooler = make_cups_spooler("");
        }
        return send_to_spooler_printer(*spooler, printer.address, bytes, job_title);
    }
    if (printer.connection_type == "bluetooth") return send_to_ble_printer(printer, bytes);
    return std::unexpected("Unsupported connection type: " + printer.connection_type);
}

}  // namespace plivon::drivers
