// The printer discovery commands. The discovery code sits with the printer
// drivers, which the desktop commands' area does not reach; the program
// registers these bodies with the dispatcher instead.

#include <expected>
#include <string>

#include "app/printer_discovery_commands.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "areas/printing/discovery.hpp"
#include "json/writer.hpp"

namespace plivon::app {
namespace {

template <typename Found>
desktop_commands::BodyResult reply_with(const std::expected<Found, std::string>& found) {
    if (!found) return std::unexpected(desktop_commands::Failure::text(found.error()));
    return json::to_json(*found);
}

}  // namespace

void register_printer_discovery_commands(desktop_commands::Dispatcher& dispatcher) {
    dispatcher.set_body("discover_bluetooth_printers",
                        [](desktop_commands::Context&) { return reply_with(printing::discover_bluetooth_printers()); });
    dispatcher.set_body("discover_usb_printers",
                        [](desktop_commands::Context&) { return reply_with(printing::discover_usb_printers()); });
    dispatcher.set_body("discover_network_printers",
                        [](desktop_commands::Context&) { return reply_with(printing::discover_network_printers()); });
}

}  // namespace plivon::app
