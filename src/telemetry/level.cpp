#include "telemetry/level.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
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
    if (n > static_cast<std::uint8_t>(DeviceLogLevel::panic)) return DeviceLogLevel::warn;
    return static_cast<DeviceLogLevel>(n);
}

void set_device_log_threshold(DeviceLogLevel level) {
    device_log_threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

DeviceLogLevel device_log_level_of(int number) {
    if (number <= 0) return DeviceLogLevel::trace;
    if (number >= static_cast<int>(DeviceLogLevel::panic)) return DeviceLogLevel::panic;
    return static_cast<DeviceLogLevel>(number);
}

}  // namespace plivon::telemetry
