#pragma once
// The device-log drain: one step of each sync run that ships the queued
// device log to the cloud, oldest rows first, at most one batch of 200 rows
// a run, and deletes them once the cloud has taken them. It also closes the
// repeat windows that have run out, reports the rows the ring evicted, and
// sets the capture threshold from the level overrides in force.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon::sync {

inline constexpr std::int64_t kDeviceLogBatch = 200;

// The two level overrides as stored: the selected outlet's (members
// "device_log_level" and "device_log_level_expires_at" of its settings
// object) and the terminal's own (app_settings keys). Whatever cannot be
// read is absent.
struct DeviceLogOverrides {
    telemetry::LogLevelOverride outlet;
    telemetry::LogLevelOverride device;
};
DeviceLogOverrides read_device_log_overrides(runtime::AppState& state);

// One upload: sweeps, threshold, eviction notice, then one batch. The rows
// shipped (0 when nothing is queued or no cloud token is stored), or the
// failure's text. `cancelled` ends a request under way (the shutdown).
std::expected<std::size_t, std::string> upload_device_logs(runtime::AppState& state,
                                                           const std::function<bool()>& cancelled = {});

// The step of the sync run: nothing in local mode; otherwise one upload
// that never fails the run. A failure is logged and captured as a device-log
// line of its own, and the batch is sent again next run.
void drain_device_logs(runtime::AppState& state, const std::function<bool()>& cancelled = {});

}  // namespace plivon::sync
