#include "sync/device_log_drain.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/outlets/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/pool.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/frame.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kDrainTarget = log::target::kTelemetryDrain;

telemetry::LogLevelOverride override_of(const std::optional<std::string>& level,
                                        const std::optional<std::string>& expires_at) {
    telemetry::LogLevelOverride o;
    if (level) o.level = telemetry::parse_device_log_level(*level);
    if (expires_at) o.expires_at = telemetry::parse_log_level_expiry(*expires_at);
    return o;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

telemetry::LogLevelOverride outlet_override(runtime::AppState& state) {
    const auto outlet = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    if (!outlet) return {};
    auto settings = outlets::outlet_settings(*state.pool, *outlet);
    if (!settings || !*settings) return {};
    const nlohmann::json& parsed = (*settings)->settings;
    return override_of(string_member(parsed, "device_log_level"), string_member(parsed, "device_log_level_expires_at"));
}

telemetry::LogLevelOverride device_override(runtime::AppState& state) {
    auto conn = state.pool->acquire();
    if (!conn) return {};
    const auto read = [&](std::string_view key) -> std::optional<std::string> {
        auto value = runtime::app_setting_get(conn->get(), key);
        if (!value) return std::nullopt;
        return *value;
    };
    auto level = read(runtime::keys::kDeviceLogLevelOverride);
    auto expires = read(runtime::keys::kDeviceLogLevelExpiresAt);
    return override_of(level, expires);
}

// The notice of rows the ring evicted since the last report; the count goes
// back for a later run when the notice could not be queued.
void report_evictions(runtime::AppState& state) {
    const std::int64_t evicted = telemetry::device_log_evicted.exchange(0);
    if (evicted <= 0) return;
    telemetry::DeviceLogRow notice;
    notice.message = "dropped " + std::to_string(evicted) +
                     " log lines from the device queue \u2014 the on-device ring filled and the oldest lines were "
                     "evicted";
    notice.logged_at = base::format_rfc3339_millis(state.clock.now());
    notice.count = 1;
    notice.level = telemetry::DeviceLogLevel::warn;
    if (!telemetry::enqueue_device_log(*state.pool, notice)) telemetry::device_log_evicted.fetch_add(evicted);
}

std::string upload_body(const std::vector<telemetry::QueuedDeviceLogRow>& rows) {
    const std::optional<std::string> version = telemetry::device_log_app_version();
    const bool with_version = version && *version != "unknown";
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        nlohmann::ordered_json entry;
        entry["ts"] = row.logged_at;
        entry["level"] = row.level;
        entry["message"] = row.message;
        if (with_version) entry["app_version"] = *version;
        entry["count"] = row.count;
        entries.push_back(std::move(entry));
    }
    nlohmann::ordered_json body;
    body["entries"] = std::move(entries);
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

DeviceLogOverrides read_device_log_overrides(runtime::AppState& state) {
    DeviceLogOverrides o;
    try {
        o.outlet = outlet_override(state);
    } catch (const std::exception&) {
        o.outlet = {};
    }
    o.device = device_override(state);
    return o;
}

std::expected<std::size_t, std::string> upload_device_logs(runtime::AppState& state,
                                                           const std::function<bool()>& cancelled) {
    db::DbPool& pool = *state.pool;

    // 1. Windows that have run out yield their follow-up rows.
    std::vector<telemetry::DeviceLogRow> follow_ups;
    {
        auto locked = telemetry::lock_device_log_dedup();
        follow_ups = telemetry::sweep_device_log_repeats(locked.table, std::chrono::steady_clock::now());
    }
    if (!follow_ups.empty()) (void)telemetry::enqueue_device_log(pool, follow_ups);

    // 2. The capture threshold from the overrides in force now.
    const DeviceLogOverrides overrides = read_device_log_overrides(state);
    telemetry::set_device_log_threshold(
        telemetry::effective_device_log_level(overrides.outlet, overrides.device, state.clock.now()));

    // 3. What the ring evicted.
    report_evictions(state);

    // 4. The oldest batch.
    auto rows = telemetry::read_device_log_batch(pool, kDeviceLogBatch);
    if (!rows) return std::unexpected("could not read the device log queue: " + rows.error().text());
    if (rows->empty()) return 0;

    // 5. Never signed in to the cloud: the rows wait.
    const auto token = device::get_cloud_token(state);
    if (!token) return 0;

    // 6. The request; no connection is held while it waits.
    std::vector<cloud::Header> headers{cloud::bearer_header(*token)};
    cloud_request_headers(state, headers);
    headers.emplace_back("Content-Type", "application/json");
    const std::string url = state.cloud_api_url + "/api/v1/device-logs";
    cloud::RequestControl control;
    control.cancelled = cancelled;
    auto reply = state.http_client->request("POST", url, headers, upload_body(*rows), control);

    // 7. No reply.
    if (!reply) return std::unexpected(cloud::network_error_text(url, reply.error()));

    // 9. Refused: the rows stay for the next run.
    if (!reply->is_success())
        return std::unexpected("device log ingest returned " + cloud::status_line_text(reply->status));

    // 8. Taken: the batch's range goes.
    auto deleted = telemetry::delete_device_log_range(pool, rows->front().id, rows->back().id);
    if (!deleted)
        return std::unexpected("device logs were accepted but could not be cleared: " + deleted.error().text());
    if (*deleted > 0 && telemetry::device_log_queue_len.load() >= 0)
        telemetry::device_log_queue_len.fetch_sub(*deleted);
    return static_cast<std::size_t>(*deleted);
}

void drain_device_logs(runtime::AppState& state, const std::function<bool()>& cancelled) {
    if (state.get_app_mode() == std::optional<std::string>("local")) return;
    std::optional<std::string> failure;
    {
        // Nothing the upload logs may feed the queue it drains.
        telemetry::DeviceLogDrainScope scope;
        auto shipped = upload_device_logs(state, cancelled);
        if (shipped && *shipped > 0) {
            log::info(kDrainTarget, "shipped {} device log entries", *shipped);
        } else if (!shipped) {
            log::warn(kDrainTarget, "device log drain failed (will retry): {}", shipped.error());
            failure = std::move(shipped.error());
        }
    }
    if (failure) {
        telemetry::capture_device_log("Device log upload failed (will retry): " + *failure,
                                      telemetry::DeviceLogLevel::warn);
    }
}

}  // namespace plivon::sync
