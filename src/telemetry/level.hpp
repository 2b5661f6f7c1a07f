#pragma once
// Device-log levels by name, and the threshold a line must reach to be
// captured for the cloud.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

// "trace", "debug", "info", "warn" (or "warning"), "error", "panic", after
// trimming white space and lower-casing; anything else is no level.
std::optional<DeviceLogLevel> parse_device_log_level(std::string_view text);

// The capture threshold as a level number (warn until an override says
// otherwise); a value of 6 or more reads as warn.
extern std::atomic<std::uint8_t> device_log_threshold;
DeviceLogLevel effective_device_log_threshold();
void set_device_log_threshold(DeviceLogLevel level);

// The level of a log_event number: 0 trace ... 5 panic; above 5 is panic,
// below 0 trace.
DeviceLogLevel device_log_level_of(int number);

}  // namespace plivon::telemetry
