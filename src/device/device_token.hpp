#pragma once
// The device token: the bearer token of limited life that the cloud gives in
// exchange for this terminal's device credential (`device_id` and
// `device_secret`). It is stored as the terminal's cloud token
// (`cloud_auth_token`), renewed before it runs out, and a credential the
// cloud refuses is recorded as the re-approval reason (which pauses sync).
//
// Every request is paced by two stored retry windows: 60 s after any failed
// request (`device_token_retry_after`) and 15 s after a failed renewal of a
// token that has run out (`device_token_expired_retry_after`); a success
// deletes both. Nothing here holds a connection or a lock while it waits on
// the cloud, and neither the secret nor a token is ever logged.

#include <expected>
#include <string>
#include <string_view>

#include "cloud/http_client.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::device {

// The failure of a device token request.
struct DeviceTokenError {
    enum class Kind {
        // The cloud refused the credential; `text` is its code as sent.
        reapproval_needed,
        // Anything else; `text` is a one-line message.
        request_failed,
    };
    Kind kind = Kind::request_failed;
    std::string text;

    static DeviceTokenError reapproval(std::string code) { return {Kind::reapproval_needed, std::move(code)}; }
    static DeviceTokenError failed(std::string message) { return {Kind::request_failed, std::move(message)}; }
    bool reapproval_needed() const { return kind == Kind::reapproval_needed; }
    // "re-approval needed: <code>", or the message.
    std::string display() const;
};

// Classifies a reply of the token endpoint outside 2xx: 401 with
// "device_revoked" or "invalid_secret", and 409 with "device_outlet_missing",
// are refusals; anything else fails with "device token request returned
// <status>: " and the error code, or (without one) the first 200 characters
// of the body.
DeviceTokenError device_token_failure(unsigned status, std::string_view body);

// One POST of the credential to "/api/v1/devices/token" (no bearer token, no
// sync headers). Stores nothing but the re-approval reason of a refusal
// ("device_retired" in place of "device_revoked" while the terminal retires).
std::expected<std::string, DeviceTokenError> request_device_token(runtime::AppState& state,
                                                                  const cloud::RequestControl& control = {});
// The forms that take a credential read once (at a sync cycle's start) read
// it instead of the store and keep it in step with what they store.
std::expected<std::string, DeviceTokenError> request_device_token(runtime::AppState& state, CloudCredential& credential,
                                                                  const cloud::RequestControl& control = {});

// A request and its bookkeeping: a failure opens the 60 s window; a success
// deletes both windows, stores the token (then caches it), the token's
// business as `device_business_id`, the cloud address it came from, and
// clears the re-approval mark (logging the recovery once).
std::expected<std::string, DeviceTokenError> fetch_device_token(runtime::AppState& state,
                                                                const cloud::RequestControl& control = {});
std::expected<std::string, DeviceTokenError> fetch_device_token(runtime::AppState& state, CloudCredential& credential,
                                                                const cloud::RequestControl& control = {});

// The renewal rule. Nothing is done without a credential, while the stored
// token is a person's sign-in for another business than the device's, or
// (unless forced) while a device token has more than 6 h left. With
// `respect_retry_windows` an open window fails at once without a request.
std::expected<void, DeviceTokenError> ensure_device_token(runtime::AppState& state, bool force,
                                                          bool respect_retry_windows,
                                                          const cloud::RequestControl& control = {});
std::expected<void, DeviceTokenError> ensure_device_token(runtime::AppState& state, CloudCredential& credential,
                                                          bool force, bool respect_retry_windows,
                                                          const cloud::RequestControl& control = {});

}  // namespace plivon::device
