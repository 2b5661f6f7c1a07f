#pragma once
// One log call for lines the maker should see: written to the log and
// offered to the device-log capture.

#include <string_view>

#include "base/redact.hpp"
#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

// The text passes the redaction once, for the log and the device log both.
void log_event(std::string_view text, DeviceLogLevel level);
// A line that has passed already (log::redacted_line) goes to both as it is.
void log_event(const base::Redacted& text, DeviceLogLevel level);
// Levels by number: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 panic
// (written to the log as an error).
void log_event(std::string_view text, int level);
void log_event(const base::Redacted& text, int level);

}  // namespace plivon::telemetry
