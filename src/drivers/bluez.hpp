#pragma once
// BlueZ over D-Bus as the Bluetooth LE central.

#include <expected>
#include <memory>
#include <string>

#include "drivers/ble.hpp"

namespace plivon::drivers {

// `bus_address` empty: the system bus; otherwise a D-Bus address (a private
// bus in tests).
std::expected<std::shared_ptr<BleCentral>, std::string> make_bluez_central(const std::string& bus_address);

}  // namespace plivon::drivers
