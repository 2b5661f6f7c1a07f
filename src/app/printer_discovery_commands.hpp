#pragma once

#include "areas/desktop_commands/dispatcher.hpp"

namespace plivon::app {

// discover_bluetooth_printers, discover_usb_printers and
// discover_network_printers.
void register_printer_discovery_commands(desktop_commands::Dispatcher& dispatcher);

}  // namespace plivon::app
