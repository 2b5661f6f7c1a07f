// The barcode scanner command: the till calls it after it has created,
// changed or deleted a scanner, so the listeners follow the stored rows.

#include <string>

#include "areas/desktop_commands/bodies.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "areas/scanners/service.hpp"

namespace plivon::desktop_commands {

void register_barcode_scanner_bodies(BodyMap& bodies) {
    bodies.emplace("restart_barcode_listeners", [](Context& c) -> BodyResult {
        scanners::restart_barcode_listeners(*c.state);
        return std::string("null");
    });
}

}  // namespace plivon::desktop_commands
