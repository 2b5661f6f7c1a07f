#pragma once
// Probe tickets with which staff find out, on paper, what a printer can
// print: raster images of growing size, and one sample line per code table.

#include <string_view>

#include "drivers/escpos.hpp"

namespace plivon::drivers {

// Two tickets, each ending with a cut.
Bytes raster_probe_tickets(std::string_view paper_size);
// One ticket; leaves the printer on code table 0 and initialised.
Bytes code_page_probe_ticket(std::string_view paper_size);

}  // namespace plivon::drivers
