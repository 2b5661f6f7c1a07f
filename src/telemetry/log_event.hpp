#pragma once
// One log call for lines the maker should see: written to the log and
// offered to the device-log capture.

#include <string_view>

#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

void log_event(std::string_view text, DeviceLogLevel level);
// Levels by number: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 panic
// (written to the log as an error).
void log_event(std::string_view text, int level);

}  // namespace plivon::telemetry
