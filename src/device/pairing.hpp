#pragma once
// Pairing this terminal with the cloud (a device-code flow): the start asks
// the cloud for a code to show and keeps a secret whose hash it sends; the
// poll asks how the pairing stands and, once it is approved, stores the
// device credential and fetches the first device token.
//
// Overlapping starts are ordered by a start number taken before the cloud
// request: only a start whose number is still the newest when its reply
// arrives stores its code; an older one fails with `superseded`. Nothing
// here holds a database connection while it waits on the cloud, and the
// secret and the device code never reach the log or the window.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/app_state.hpp"

namespace plivon::device {

// The failure of every pairing operation: a code (this side's, or the
// cloud's passed on unchanged) and a message for the user.
struct DeviceAuthError {
    std::string code;
    std::string message;

    // {"code":"...","message":"..."}
    std::string json() const;
};

struct PairingCodeInfo {
    std::string user_code;
    std::int64_t expires_in = 600;
    std::int64_t interval = 5;
    std::string workspace_id;

    // {"user_code","expires_in","interval","workspace_id"} in that order.
    std::string json() const;
};

struct PairingPollStatus {
    // "pending", "approved", "expired" or "cancelled".
    std::string status;
    // Only for "approved".
    std::string device_id;
    std::string business_id;
    std::string outlet_id;
    bool token_ready = false;

    // {"status"} or, when approved, {"status","device_id","business_id",
    // "outlet_id","token_ready"}.
    std::string json() const;
};

// The business and outlet of an approved pairing whose set-up has not run,
// stored under `pairing_approved`.
struct PendingSetup {
    std::string business_id;
    std::string outlet_id;
};
// The compact JSON text {"business_id":...,"outlet_id":...}.
std::string pending_setup_text(const PendingSetup& setup);
// None when the text is not exactly such an object with both ids.
std::optional<PendingSetup> read_pending_setup(std::string_view text);

// How the first device token request after an approval went: fetched, the
// cloud refused the new credential (its refusal code), or the request failed
// (a message for the log).
struct FirstTokenRefused {
    std::string code;
};
struct FirstTokenFailed {
    std::string message;
};
using FirstTokenOutcome = std::expected<void, std::variant<FirstTokenRefused, FirstTokenFailed>>;
using FirstTokenFetch = std::function<FirstTokenOutcome(runtime::AppState&)>;
// The first device token of a new credential: fetched and stored, refused
// (the cloud's code), or failed (an approval then stands with `token_ready`
// false and the sync's token upkeep fetches one later).
FirstTokenOutcome fetch_first_device_token(runtime::AppState& state);

std::expected<PairingCodeInfo, DeviceAuthError> start_pairing(runtime::AppState& state,
                                                              std::optional<std::string_view> workspace_id,
                                                              std::optional<std::string_view> device_name,
                                                              std::optional<std::string_view> legacy_install_id);

std::expected<PairingPollStatus, DeviceAuthError> poll_pairing(runtime::AppState& state,
                                                               const FirstTokenFetch& fetch_first_token);
// The same with fetch_first_device_token.
std::expected<PairingPollStatus, DeviceAuthError> poll_pairing(runtime::AppState& state);

// Stores (or, when absent, deletes) `selected_business_id` and then
// `selected_outlet_id`; a failure of either is ignored.
void select_paired_outlet(runtime::AppState& state, std::optional<std::string_view> business_id,
                          std::optional<std::string_view> outlet_id);

// 64 lower-case hex characters of 32 random bytes.
std::string random_hex_secret();

}  // namespace plivon::device
