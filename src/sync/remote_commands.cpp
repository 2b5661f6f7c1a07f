#include "sync/remote_commands.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "areas/outlets/service.hpp"
#include "areas/sync_admin/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "cloud/url_component.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/cloud_token.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"
#include "runtime/sync_cursors.hpp"
#include "sync/resync.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kCommandsTarget = log::target::kSync;

struct DeviceCommandJSON {
    std::string id;
    std::string command;
    nlohmann::json params;
};
BOOST_DESCRIBE_STRUCT(DeviceCommandJSON, (), (id, command, params))

struct PendingCommandsResponse {
    std::vector<DeviceCommandJSON> commands;
};
BOOST_DESCRIBE_STRUCT(PendingCommandsResponse, (), (commands))

std::string compact(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

CommandOutcome run_command(runtime::AppState& state, const DeviceCommandJSON& command) {
    if (command.command == "full_sync") return nlohmann::json{{"message", "Full sync cycle triggered."}};
    if (command.command == "force_pull") return force_pull(state);
    if (command.command == "resync_push") return resync_push(state, command.params);
    if (command.command == "set_log_level") return set_log_level(state, command.params);
    if (command.command == "set_bill_dates") return sync_admin::run_set_bill_dates(state, command.id, command.params);
    return std::unexpected("Unknown command: " + command.command);
}

void acknowledge(runtime::AppState& state, const std::string& token, const std::string& id,
                 const CommandOutcome& outcome, const cloud::RequestControl& control) {
    const std::string status = outcome ? "completed" : "failed";
    nlohmann::json body = {{"command_id", id},
                           {"status", status},
                           {"result", outcome ? *outcome : nlohmann::json{{"error", outcome.error()}}}};
    const std::string url = state.cloud_api_url + "/api/v1/sync/commands/ack";
    auto reply = state.http_client->request("POST", url,
                                            {cloud::bearer_header(token), {"Content-Type", "application/json"}},
                                            compact(body), control);
    if (!reply) {
        log::warn(kCommandsTarget, "Failed to send acknowledgment for remote command {}: {}", id,
                  cloud::network_error_text(url, reply.error()));
    } else if (!reply->is_success()) {
        log::warn(kCommandsTarget, "Acknowledge remote command {} returned status {}", id,
                  cloud::status_line_text(reply->status));
    } else {
        log::info(kCommandsTarget, "Acknowledged remote command {} with status {}", id, status);
    }
}

// The level override of the selected outlet's settings; absent parts for
// whatever cannot be read.
telemetry::LogLevelOverride outlet_override(db::DbPool& pool) {
    telemetry::LogLevelOverride out;
    auto outlet = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId);
    if (!outlet) return out;
    auto row = outlets::outlet_settings(pool, *outlet);
    if (!row || !*row) return out;
    const nlohmann::json& settings = (*row)->settings;
    if (auto it = settings.find("device_log_level"); it != settings.end() && it->is_string()) {
        out.level = telemetry::parse_device_log_level(it->get_ref<const std::string&>());
    }
    if (auto it = settings.find("device_log_level_expires_at"); it != settings.end() && it->is_string()) {
        out.expires_at = telemetry::parse_log_level_expiry(it->get_ref<const std::string&>());
    }
    return out;
}

telemetry::LogLevelOverride terminal_override(db::DbPool& pool) {
    telemetry::LogLevelOverride out;
    auto read = [&](std::string_view key) -> std::optional<std::string> {
        auto value = runtime::app_setting_read(pool, key);
        if (!value) return std::nullopt;
        return std::move(*value);
    };
    if (auto level = read(runtime::keys::kDeviceLogLevelOverride))
        out.level = telemetry::parse_device_log_level(*level);
    if (auto expiry = read(runtime::keys::kDeviceLogLevelExpiresAt)) {
        out.expires_at = telemetry::parse_log_level_expiry(*expiry);
    }
    return out;
}

}  // namespace

bool command_targets_outlet(const nlohmann::json& params, std::string_view outlet_id) {
    if (!params.is_object()) return true;
    auto it = params.find("outlet_id");
    if (it == params.end() || !it->is_string()) return true;
    return it->get_ref<const std::string&>() == outlet_id;
}

CommandOutcome force_pull(runtime::AppState& state) {
    if (auto cleared = runtime::clear_pull_cursors(*state.pool); !cleared) {
        return std::unexpected("Failed to clear entity_sync_state: " + cleared.error().text());
    }
    return nlohmann::json{{"message", "Sync cursors reset successfully. Full pull will trigger on next sync cycle."}};
}

CommandOutcome set_log_level(runtime::AppState& state, const nlohmann::json& params) {
    using telemetry::DeviceLogLevel;
    if (!params.is_object() || !params.contains("level") || !params["level"].is_string()) {
        return std::unexpected(std::string("set_log_level needs a `level` parameter"));
    }
    const std::string& level_text = params["level"].get_ref<const std::string&>();
    const auto level = telemetry::parse_device_log_level(level_text);
    if (!level) return std::unexpected("unknown log level " + level_text);
    std::optional<std::chrono::system_clock::time_point> expiry;
    if (auto it = params.find("expires_at"); it != params.end() && it->is_string()) {
        expiry = telemetry::parse_log_level_expiry(it->get_ref<const std::string&>());
    }
    const auto now = state.clock.now();
    std::optional<std::string> stored_expiry;
    if (*level != DeviceLogLevel::warn) {
        if (!expiry) {
            return std::unexpected(
                "level " + std::string(telemetry::level_name(*level)) + " differs from the default " +
                std::string(telemetry::level_name(DeviceLogLevel::warn)) + " and needs a future `expires_at`");
        }
        if (*expiry <= now) {
            return std::unexpected("`expires_at` " + base::format_rfc3339_millis(*expiry) + " is already in the past");
        }
        // Never more than a day ahead: a longer one would void the override.
        stored_expiry = base::format_rfc3339_millis(std::min(*expiry, now + telemetry::kLogLevelOverrideMaxAhead));
    }

    db::DbPool& pool = *state.pool;
    {
        auto tx = db::begin_immediate(pool);
        if (!tx) return std::unexpected("could not begin the log level write: " + tx.error().text());
        if (auto r = runtime::app_setting_set(tx->conn(), runtime::keys::kDeviceLogLevelOverride,
                                              telemetry::level_name(*level));
            !r) {
            return std::unexpected("could not store " + std::string(runtime::keys::kDeviceLogLevelOverride) + ": " +
                                   r.error().text());
        }
        auto r = stored_expiry
                     ? runtime::app_setting_set(tx->conn(), runtime::keys::kDeviceLogLevelExpiresAt, *stored_expiry)
                     : runtime::app_setting_delete(tx->conn(), runtime::keys::kDeviceLogLevelExpiresAt);
        if (!r) {
            return std::unexpected("could not store " + std::string(runtime::keys::kDeviceLogLevelExpiresAt) + ": " +
                                   r.error().text());
        }
        if (auto committed = tx->commit(); !committed) {
            return std::unexpected("could not commit the log level write: " + committed.error().text());
        }
    }

    const auto applied = telemetry::effective_device_log_level(outlet_override(pool), terminal_override(pool),
                                                               state.clock.now());
    telemetry::set_device_log_threshold(applied);

    nlohmann::json out = {{"requested", telemetry::level_name(*level)}, {"applied", telemetry::level_name(applied)}};
    if (stored_expiry) out["expires_at"] = *stored_expiry;
    return out;
}

std::expected<void, std::string> poll_remote_commands(runtime::AppState& state, const cloud::RequestControl& control) {
    const auto token = device::get_cloud_token(state);
    if (!token) return {};
    const std::string outlet_id = runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedOutletId).value_or("");

    const std::string url = state.cloud_api_url +
                            "/api/v1/sync/commands/pending?outlet_id=" + cloud::url_component(outlet_id);
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    if (!reply) {
        log::warn(kCommandsTarget, "Device commands sync request failed (offline?): {}",
                  cloud::network_error_text(url, reply.error()));
        return {};
    }
    if (!reply->is_success()) {
        log::warn(kCommandsTarget, "Device commands sync returned {}", cloud::status_line_text(reply->status));
        return {};
    }
    auto pending = cloud::read_reply_record<PendingCommandsResponse>(reply->body);
    if (!pending) return std::unexpected("parse pending commands response: " + pending.error().text);

    for (const auto& command : pending->commands) {
        if (control.cancelled && control.cancelled()) {
            log::info(kCommandsTarget, "The server is stopping; the remaining remote commands stay pending");
            break;
        }
        if (command.command == "set_bill_dates" && !command_targets_outlet(command.params, outlet_id)) {
            log::info(kCommandsTarget, "Remote command {} ({}) is for another outlet; leaving it pending",
                      command.command, command.id);
            continue;
        }
        log::info(kCommandsTarget, "Executing remote command: {} ({})", command.command, command.id);
        acknowledge(state, *token, command.id, run_command(state, command), control);
    }
    return {};
}

}  // namespace plivon::sync
