/*
 * Turns level names, numbers and expiry texts into the threshold for device-log capture.
 * temporary_log_level decides whether one override is in force at a given time, and
 * effective_device_log_level merges two of them. The merged level takes effect only when a caller
 * hands it to set_device_log_threshold, and an expiry is checked only when these functions are
 * called with a new time. The threshold is a single relaxed atomic, so it may be read and set from
 * different threads but orders no other data.
 */
#include "telemetry/level.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/time_format.hpp"
#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

std::atomic<std::uint8_t> device_log_threshold{static_cast<std::uint8_t>(DeviceLogLevel::warn)};

std::optional<DeviceLogLevel> parse_device_log_level(std::string_view text) {
    std::string word(base::trim_white_space(text));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "trace") return DeviceLogLevel::trace;
    if (word == "debug") return DeviceLogLevel::debug;
    if (word == "info") return DeviceLogLevel::info;
    if (word == "warn" || word == "warning") return DeviceLogLevel::warn;
    if (word == "error") return DeviceLogLevel::error;
    if (word == "panic") return DeviceLogLevel::panic;
    return std::nullopt;
}

DeviceLogLevel effective_device_log_threshold() {
    const std::uint8_t n = device_log_threshold.load(std::memory_order_relaxed);
    // The atomic holds a bare number, so a value outside the enum must become warn before the
    // cast.
    if (n > static_cast<std::uint8_t>(DeviceLogLevel::panic)) return DeviceLogLevel::warn;
    return static_cast<DeviceLogLevel>(n);
}

void set_device_log_threshold(DeviceLogLevel level) {
    device_log_threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

std::optional<DeviceLogLevel> temporary_log_level(const LogLevelOverride& o,
                                                  std::chrono::system_clock::time_point now) {
    if (!o.level) return std::nullopt;
    // Tested before the expiry, so a warn override without one still counts in the merge: against
    // a live error override, min(3, 4) gives warn.
    if (*o.level == DeviceLogLevel::warn) return DeviceLogLevel::warn;
    if (!o.expires_at) return std::nullopt;
    if (*o.expires_at <= now) return std::nullopt;
    if (*o.expires_at > now + kLogLevelOverrideMaxAhead) return std::nullopt;
    return o.level;
}

DeviceLogLevel effective_device_log_level(const LogLevelOverride& a, const LogLevelOverride& b,
                                          std::chrono::system_clock::time_point now) {
    const auto x = temporary_log_level(a, now);
    const auto y = temporary_log_level(b, now);
    // An override that stands alone wins even when it is quieter than the default: error on its
    // own gives error, not warn.
    if (!x && !y) return DeviceLogLevel::warn;
    if (!x) return *y;
    if (!y) return *x;
    // The enum runs from trace (0) to panic (5), so the smaller value is the more verbose one:
    // debug and error give debug.
    return std::min(*x, *y);
}

std::optional<std::chrono::system_clock::time_point> parse_log_level_expiry(std::string_view text) {
    std::string t(base::trim_white_space(text));
    // Date, separator, time, and an offset: "Z" or "+hh:mm"/"-hh:mm".
    if (t.size() < 20) return std::nullopt;
    // The size check above guarantees that index 10 exists; the shortest accepted form, such as
    // 2024-05-01T10:00:00Z, has 20 characters.
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    t[10] = 'T';
    const char last = t.back();
    const bool zulu = last == 'Z' || last == 'z';
    // Counted from the end, +05:30 has its sign six places back and its colon three back; 25 is 19
    // characters of date and time plus these 6.
    const bool offset = t.size() >= 25 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':';
    if (!zulu && !offset) return std::nullopt;
    if (zulu) t.back() = 'Z';
    return base::parse_timestamp(t);
}

DeviceLogLevel device_log_level_of(int number) {
    if (number <= 0) return DeviceLogLevel::trace;
    if (number >= static_cast<int>(DeviceLogLevel::panic)) return DeviceLogLevel::panic;
    return static_cast<DeviceLogLevel>(number);
}

}  // namespace plivon::telemetry
