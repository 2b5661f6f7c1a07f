// The printer discovery commands: each looks for printers on its own
// transport and answers what it found, or the driver's error text.

#include <expected>
#include <string>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "drivers/discovery.hpp"
#include "json/writer.hpp"

namespace plivon::commands {
namespace {

template <typename Found>
BodyResult reply_with(const std::expected<Found, std::string>& found) {
    if (!found) return std::unexpected(Failure::text(found.error()));
    return json::to_json(*found);
}

}  // namespace

void register_printer_discovery_bodies(BodyMap& bodies) {
    bodies.emplace("discover_bluetooth_printers",
                   [](Context&) { return reply_with(drivers::discover_bluetooth_printers()); });
    bodies.emplace("discover_usb_printers", [](Context&) { return reply_with(drivers::discover_usb_printers()); });
    bodies.emplace("discover_network_printers",
                   [](Context&) { return reply_with(drivers::discover_network_printers()); });
}

}  // namespace plivon::commands
