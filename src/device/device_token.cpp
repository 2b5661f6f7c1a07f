#include "device/device_token.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "device/claim_readers.hpp"
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "device/reapproval.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::device {
namespace {

constexpr std::size_t kBodyChars = 200;
constexpr std::chrono::seconds kRetryWindow{60};
constexpr std::chrono::seconds kExpiredRetryWindow{15};
// A device token with more than this left is not renewed.
constexpr std::int64_t kRenewWithinSeconds = 21600;
constexpr int kWarnLevel = 3;

// The first `chars` characters of the text, read as UTF-8 (bytes that are
// not UTF-8 become U+FFFD first).
std::string first_chars(std::string_view text, std::size_t chars) {
    const std::string valid = base::utf8_lossy(text);
    std::size_t cut = 0;
    for (std::size_t n = 0; cut < valid.size() && n < chars; ++n) {
        ++cut;
        while (cut < valid.size() && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) ++cut;
    }
    return valid.substr(0, cut);
}

void open_window(runtime::AppState& state, CloudCredential& credential, std::string_view key,
                 std::chrono::seconds length) {
    (void)credential_set(*state.pool, credential, key, base::format_rfc3339_offset(state.clock.now() + length));
}

}  // namespace

std::string DeviceTokenError::display() const {
    return kind == Kind::reapproval_needed ? "re-approval needed: " + text : text;
}

DeviceTokenError device_token_failure(unsigned status, std::string_view body) {
    const std::string code = cloud::parse_cloud_error(body).error;
    if ((status == 401 && (code == "device_revoked" || code == "invalid_secret")) ||
        (status == 409 && code == "device_outlet_missing")) {
        return DeviceTokenError::reapproval(code);
    }
    const std::string detail = code.empty() ? cloud::cloud_text(first_chars(body, kBodyChars)) : code;
    return DeviceTokenError::failed("device token request returned " + std::to_string(status) + ": " + detail);
}

std::expected<std::string, DeviceTokenError> request_device_token(runtime::AppState& state,
                                                                  const cloud::RequestControl& control) {
    auto read = read_cloud_credential(state);
    return request_device_token(state, read, control);
}

std::expected<std::string, DeviceTokenError> request_device_token(runtime::AppState& state, CloudCredential& stored,
                                                                  const cloud::RequestControl& control) {
    const auto credential = stored.device_credential();
    if (!credential) return std::unexpected(DeviceTokenError::failed("this terminal has no device credential"));

    nlohmann::ordered_json body;
    body["device_id"] = credential->device_id;
    body["device_secret"] = credential->device_secret;
    const std::string url = state.cloud_api_url + "/api/v1/devices/token";
    auto reply = state.http_client->request("POST", url, {{"Content-Type", "application/json"}},
                                            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                            control);
    if (!reply && reply.error().kind != cloud::HttpError::Kind::body) {
        return std::unexpected(DeviceTokenError::failed(cloud::network_error_text(url, reply.error())));
    }
    // A reply whose body broke off counts as one with an empty body.
    const unsigned status = reply ? reply->status : reply.error().status;
    const std::string text = reply ? reply->body : std::string();

    if (status >= 200 && status <= 299) {
        auto read = cloud::parse_reply(text);
        if (!read) {
            return std::unexpected(
                DeviceTokenError::failed("could not read device token response: " + read.error().text));
        }
        const nlohmann::json& parsed = *read;
        if (!parsed.is_object()) {
            return std::unexpected(DeviceTokenError::failed(
                "could not read device token response: invalid type: expected struct DeviceTokenResponse"));
        }
        const auto token = parsed.find("token");
        if (token == parsed.end()) {
            return std::unexpected(
                DeviceTokenError::failed("could not read device token response: missing field `token`"));
        }
        if (!token->is_string()) {
            return std::unexpected(DeviceTokenError::failed(
                "could not read device token response: invalid type for `token`: expected a string"));
        }
        return token->get<std::string>();
    }

    DeviceTokenError failure = device_token_failure(status, text);
    if (!failure.reapproval_needed()) return std::unexpected(std::move(failure));
    std::string reason = failure.text;
    if (reason == "device_revoked" && stored.retiring) {
        // The cloud revoking a retiring terminal once it has drained.
        reason = "device_retired";
    }
    mark_reapproval_needed(state, stored, reason);
    return std::unexpected(std::move(failure));
}

std::expected<std::string, DeviceTokenError> fetch_device_token(runtime::AppState& state,
                                                                const cloud::RequestControl& control) {
    auto credential = read_cloud_credential(state);
    return fetch_device_token(state, credential, control);
}

std::expected<std::string, DeviceTokenError> fetch_device_token(runtime::AppState& state, CloudCredential& credential,
                                                                const cloud::RequestControl& control) {
    auto token = request_device_token(state, credential, control);
    if (!token) {
        open_window(state, credential, runtime::keys::kDeviceTokenRetryAfter, kRetryWindow);
        return std::unexpected(std::move(token.error()));
    }
    db::DbPool& pool = *state.pool;
    (void)credential_delete(pool, credential, runtime::keys::kDeviceTokenRetryAfter);
    (void)credential_delete(pool, credential, runtime::keys::kDeviceTokenExpiredRetryAfter);

    // The store first: a token that could not be kept is not used either.
    if (auto stored = runtime::cloud_state_put(pool, runtime::keys::kCloudAuthToken, *token); !stored) {
        return std::unexpected(DeviceTokenError::failed(stored.error().text()));
    }
    state.set_cloud_token(*token);
    credential.token = *token;

    if (auto business = token_business_id(*token)) {
        (void)credential_set(pool, credential, runtime::keys::kDeviceBusinessId, *business);
    }
    (void)device_state_set(pool, runtime::keys::kDevicePairedCloudApiUrl, state.cloud_api_url);
    if (credential.reapproval_needed) {
        (void)credential_delete(pool, credential, runtime::keys::kDeviceReapprovalNeeded);
        telemetry::log_event("This terminal's credential works again; sync resumes.", kWarnLevel);
    }
    return token;
}

std::expected<void, DeviceTokenError> ensure_device_token(runtime::AppState& state, bool force,
                                                          bool respect_retry_windows,
                                                          const cloud::RequestControl& control) {
    auto credential = read_cloud_credential(state);
    return ensure_device_token(state, credential, force, respect_retry_windows, control);
}

std::expected<void, DeviceTokenError> ensure_device_token(runtime::AppState& state, CloudCredential& credential,
                                                          bool force, bool respect_retry_windows,
                                                          const cloud::RequestControl& control) {
    if (!credential.device_credential()) return {};
    const auto token = credential.token;
    const bool device = credential.holds_device_token();

    if (token && !device) {
        const auto signed_in_business = token_business_id(*token);
        if (signed_in_business) {
            const auto device_business = resolve_device_business_id(state, credential);
            // An owner signed in for another business keeps the token.
            if (device_business && *device_business != *signed_in_business) return {};
        }
    }

    bool expired = false;
    if (device) {
        if (const auto left = token_seconds_left(*token, base::unix_seconds(state.clock.now()))) {
            if (*left > kRenewWithinSeconds && !force) return {};
            expired = *left <= 0;
        }
    }

    if (respect_retry_windows) {
        const auto key = expired ? runtime::keys::kDeviceTokenExpiredRetryAfter : runtime::keys::kDeviceTokenRetryAfter;
        if (retry_window_active(*credential.field(key), state.clock.now())) {
            return std::unexpected(DeviceTokenError::failed("device token renewal failed recently; retrying later"));
        }
    }

    auto fetched = fetch_device_token(state, credential, control);
    if (fetched) return {};
    if (expired) open_window(state, credential, runtime::keys::kDeviceTokenExpiredRetryAfter, kExpiredRetryWindow);
    return std::unexpected(std::move(fetched.error()));
}

}  // namespace plivon::device
