#include "telemetry/log_event.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace plivon::telemetry {

namespace {
constexpr std::string_view kLogEventTarget = log::target::kTelemetry;

log::Level to_level(int level) {
    if (level <= 0) return log::Level::trace;
    if (level == 1) return log::Level::debug;
    if (level == 2) return log::Level::info;
    if (level == 3) return log::Level::warn;
    return log::Level::error;
}
}  // namespace

void log_event(std::string_view text, int level) {
    const log::Level l = to_level(level);
    if (log::enabled(l, kLogEventTarget)) log::write(l, kLogEventTarget, std::string(text));
}

}  // namespace plivon::telemetry
