#pragma once
// Device-log levels by name, and the threshold a line must reach to be
// captured for the cloud.

#include <atomic>
#include <chrono>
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

// An override of the capture level: from the terminal's own settings or
// from its outlet's. Whatever could not be read is absent.
struct LogLevelOverride {
    std::optional<DeviceLogLevel> level;
    std::optional<std::chrono::system_clock::time_point> expires_at;
};

// The level an override puts in force now: warn always (it needs no
// expiry); any other level only while now < expiry <= now + 24 h.
std::optional<DeviceLogLevel> temporary_log_level(const LogLevelOverride& o, std::chrono::system_clock::time_point now);
// The more verbose of the overrides in force, else warn.
DeviceLogLevel effective_device_log_level(const LogLevelOverride& a, const LogLevelOverride& b,
                                          std::chrono::system_clock::time_point now);
// RFC 3339 with an offset ("T", "t" or a space between date and time),
// trimmed; anything else is none.
std::optional<std::chrono::system_clock::time_point> parse_log_level_expiry(std::string_view text);
inline constexpr std::chrono::seconds kLogLevelOverrideMaxAhead{86400};

// The level of a log_event number: 0 trace ... 5 panic; above 5 is panic,
// below 0 trace.
DeviceLogLevel device_log_level_of(int number);

}  // namespace plivon::telemetry
