#pragma once
// One log call for lines the maker should see: written to the log and
// offered to the device-log capture.

#include <string_view>

namespace plivon::telemetry {

// Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 and above error.
void log_event(std::string_view text, int level);

}  // namespace plivon::telemetry
