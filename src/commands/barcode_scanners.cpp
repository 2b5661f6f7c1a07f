// The barcode scanner command: the till calls it after it has created,
// changed or deleted a scanner, so the listeners follow the stored rows.

#include <string>

#include "areas/scanners/service.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"

namespace plivon::commands {

void register_barcode_scanner_bodies(BodyMap& bodies) {
    bodies.emplace("restart_barcode_listeners", [](Context& c) -> BodyResult {
        scanners::restart_barcode_listeners(*c.state);
        return std::string("null");
    });
}

}  // namespace plivon::commands
