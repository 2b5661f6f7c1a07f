#pragma once
// Pairing completion: the last step of pairing this terminal with the cloud.
// Once the cloud has approved the pairing, the window calls
// `device_pair_finish` with the business and outlet the operator chose;
// finish_pairing checks them against the approval, makes sure of a valid
// device token, switches the terminal's selection to them, seeds the
// organisation and business rows, fills the database from the outlet's
// snapshot, runs a first pull, claims the counter the cloud gave this device
// and answers with the outlet's record. A failure after the switch puts the
// previous selection back; `pairing_approved` is removed only on success, so
// the command can be called again.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::sync::bootstrap {

// The error record of the pairing commands: {"code", "message"}.
struct DeviceAuthError {
    std::string code;
    std::string message;
    nlohmann::ordered_json to_json() const { return {{"code", code}, {"message", message}}; }
};

// The reply keeps the outlet record's key order. `stop`, when given, cuts
// the download short (the program is ending) and the pairing fails as any
// failed download does.
std::expected<nlohmann::ordered_json, DeviceAuthError> finish_pairing(const runtime::AppStatePtr& state,
                                                                      const std::string& business_id,
                                                                      const std::string& outlet_id,
                                                                      const runtime::StopSignal* stop = nullptr);

}  // namespace plivon::sync::bootstrap
