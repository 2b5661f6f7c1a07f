#pragma once
// The printer devices of the process: the spooler, the Bluetooth LE central
// and its connected printers, and the limits of network sends. They exist
// once per process, like the printers they reach; tests swap in private
// daemons and recording fakes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drivers/ble.hpp"
#include "drivers/spooler.hpp"
#include "drivers/transport.hpp"

namespace plivon::drivers {

struct PrinterDevices {
    std::mutex config_mutex;
    std::shared_ptr<Spooler> spooler;
    // Makes the Bluetooth LE central on first use.
    std::function<std::expected<std::shared_ptr<BleCentral>, std::string>()> ble_factory;
    NetworkLimits network_limits;
    std::chrono::milliseconds ble_scan_wait{4000};        // per adapter, when sending
    std::chrono::milliseconds discovery_scan_wait{3000};  // per adapter, when discovering

    // Held for a whole full Bluetooth send (scan, connect, discover, write),
    // so at most one runs at a time. Lock order: ble_manager, then
    // ble_connections.
    std::mutex ble_manager;
    std::shared_ptr<BleCentral> ble_central;  // guarded by ble_manager
    // Lower-cased address -> a printer connected and prepared by an earlier
    // send; held for a whole fast-path send.
    std::mutex ble_connections;
    std::map<std::string, std::shared_ptr<BlePeripheral>> connected;  // guarded by ble_connections
};

PrinterDevices& printer_devices();

}  // namespace plivon::drivers
