/*
 * Sends one line to two places: the log, if its filter admits the level, and the device-log
 * capture, which is offered the line in any case. The overloads for plain text and for numbers
 * convert their argument and end up in the one taking redacted text and a DeviceLogLevel, so both
 * places get the same text.
 */
#include "telemetry/log_event.hpp"

#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon::telemetry {

namespace {
constexpr std::string_view kLogEventTarget = log::target::kTelemetry;

log::Level to_log_level(DeviceLogLevel level) {
    switch (level) {
        case DeviceLogLevel::trace: return log::Level::trace;
        case DeviceLogLevel::debug: return log::Level::debug;
        case DeviceLogLevel::info: return log::Level::info;
        case DeviceLogLevel::warn: return log::Level::warn;
        case DeviceLogLevel::error:
        case DeviceLogLevel::panic: return log::Level::error;
    }
    // Reached only by a value outside the enum, since the switch covers each enumerator.
    return log::Level::error;
}
}  // namespace

// The redacted result selects the overload below, so this does not call itself.
void log_event(std::string_view text, DeviceLogLevel level) { log_event(base::redact(text), level); }

void log_event(const base::Redacted& text, DeviceLogLevel level) {
    const log::Level l = to_log_level(level);
    // The log file keeps personal data for the owner's support, never
    // secrets.
    if (log::enabled(l, kLogEventTarget)) log::write(l, kLogEventTarget, text);
    // The device log has its own threshold, whatever the log filter says.
    capture_device_log(text, level);
}

void log_event(std::string_view text, int level) { log_event(text, device_log_level_of(level)); }

void log_event(const base::Redacted& text, int level) { log_event(text, device_log_level_of(level)); }

}  // namespace plivon::telemetry
