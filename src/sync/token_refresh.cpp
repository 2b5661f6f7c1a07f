/*
 * Renews the token a terminal presents to the cloud. refresh_cloud_token chooses the route: a
 * device credential goes to ensure_device_token, an owner token far from its expiry is left alone,
 * and one close to it goes through request_token_refresh. A new owner token is written to the
 * database, then to the cached state, then to the caller's credential, so later steps of the same
 * cycle use it. Failures end as sync-log lines, and one of them can mark the terminal for
 * re-approval.
 */
#include "sync/token_refresh.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "device/claim_readers.hpp"
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "device/device_token.hpp"
#include "device/reapproval.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/sync_log.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kTarget = log::target::kCloudPull;
// An owner token is renewed once it expires within this many hours.
constexpr std::int64_t kRefreshWithinHours = 168;
constexpr int kWarnLevel = 3;

}  // namespace

std::expected<void, std::string> request_token_refresh(runtime::AppState& state, const cloud::RequestControl& control) {
    // This copy of the credential ends with the call; what lasts is the token written to the
    // database and the cached state.
    auto credential = device::read_cloud_credential(state);
    return request_token_refresh(state, credential, control);
}

std::expected<void, std::string> request_token_refresh(runtime::AppState& state, device::CloudCredential& credential,
                                                       const cloud::RequestControl& control) {
    const auto token = credential.token;
    if (!token) return std::unexpected(std::string("No cloud token available to refresh"));
    // Tested before the request is built, so a device token is not sent to the owners' endpoint.
    if (device::is_device_token(*token)) {
        return std::unexpected(std::string("a device token is renewed at /devices/token, not /auth/refresh"));
    }
    const std::string url = state.cloud_api_url + "/api/v1/auth/refresh";
    log::info(kTarget, "Refreshing cloud token via {}", url);
    auto reply = state.http_client->request("POST", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    // A body error is let through because the status did arrive and still decides the outcome: a
    // 401 with an unreadable body has to be reported as a 401.
    if (!reply && reply.error().kind != cloud::HttpError::Kind::body) {
        return std::unexpected(cloud::network_error_text(url, reply.error()));
    }
    // A body that could not be read counts as the empty text.
    const unsigned status = reply ? reply->status : reply.error().status;
    const std::string body = reply ? reply->body : std::string();
    if (status < 200 || status > 299) {
        // refresh_cloud_token searches this text for "returned 401", so the wording in front of
        // the status must stay in step with that search.
        return std::unexpected("Cloud refresh returned " + cloud::status_line_text(status) + ": " +
                               cloud::cloud_text(body));
    }
    auto read = cloud::parse_reply(body);
    if (!read) return std::unexpected("Failed to parse refresh response: " + read.error().text);
    const nlohmann::json& parsed = *read;
    // For a reply that is not an object, end() stands in as a placeholder. The test below asks
    // is_object first and looks into `fresh` last, so a missing member is not dereferenced.
    const auto fresh = parsed.is_object() ? parsed.find("token") : parsed.end();
    if (!parsed.is_object() || fresh == parsed.end() || !fresh->is_string()) {
        return std::unexpected(std::string("No 'token' field in refresh response"));
    }
    const std::string new_token = fresh->get<std::string>();
    // The database comes first: if this write fails, the cached state and the credential keep the
    // old token, and the process does not go on with one that a restart would lose.
    if (auto stored = runtime::cloud_state_put(*state.pool, runtime::keys::kCloudAuthToken, new_token); !stored) {
        return std::unexpected("Failed to persist new cloud token (" + stored.error().text() + ")");
    }
    state.set_cloud_token(new_token);
    credential.token = new_token;
    log::info(kTarget, "Cloud token refreshed successfully");
    return {};
}

void refresh_cloud_token(runtime::AppState& state, const cloud::RequestControl& control) {
    auto credential = device::read_cloud_credential(state);
    refresh_cloud_token(state, credential, control);
}

void refresh_cloud_token(runtime::AppState& state, device::CloudCredential& credential,
                         const cloud::RequestControl& control) {
    if (credential.device_credential()) {
        // A terminal with its own credential never uses the owner's refresh.
        if (auto renewed = device::ensure_device_token(state, credential, false, true, control); !renewed) {
            add_sync_log(state, "Device token renewal failed: " + renewed.error().display());
        }
        return;
    }
    const auto& token = credential.token;
    // Having no token does not end the call here. It goes on to the request, which fails with a
    // reason, and so the sync log says why.
    if (token && !device::token_expires_within(*token, kRefreshWithinHours, base::unix_seconds(state.clock.now()))) {
        return;
    }
    auto refreshed = request_token_refresh(state, credential, control);
    if (refreshed) {
        log::info(kTarget, "Auto-refreshed cloud token (was expiring soon)");
        return;
    }
    const std::string& reason = refreshed.error();
    const std::string line = "Cloud token refresh failed — sync will stop working when the token expires. Reason: " +
                             reason;
    add_sync_log(state, line);
    telemetry::log_event(line, kWarnLevel);

    if (credential.device_credential()) return;
    // Only a 401 counts as the cloud refusing the token. An outage or a server error ends here,
    // and the terminal is not marked.
    if (reason.find("returned 401") == std::string::npos) return;
    // The token held now, not the cycle's: an owner who signed in while the
    // refused request ran has a token with time left.
    auto now_token = state.cloud_token();
    // The cycle's own token serves only when the state holds none.
    if (!now_token) now_token = credential.token;
    if (!now_token || device::is_device_token(*now_token)) return;
    // Seconds until expiry, possibly absent. 0 or a negative count marks the terminal; 1 second or
    // more, or no value, leaves it as it is, and a later run can try again.
    const auto left = device::token_seconds_left(*now_token, base::unix_seconds(state.clock.now()));
    // A refused token that has run out cannot be renewed: an owner must sign
    // in again, and sync pauses until then.
    if (left && *left < 1) device::mark_reapproval_needed(state, credential, "owner_token_lapsed");
}

}  // namespace plivon::sync
