#pragma once
// The re-approval mark and the retry windows of the device credential code.
//
// While `device_reapproval_needed` holds a reason, sync pauses (billing and
// every local write go on) until a successful device token or a new pairing
// deletes it. A retry window is a time stored under a key: no new attempt of
// its kind before it.

#include <optional>
#include <string>
#include <string_view>

#include "base/time_format.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::device {

// True exactly when the key holds an RFC 3339 time (with its offset; "T", "t"
// or a space between date and time) that lies strictly after `now`. A missing
// key, an unreadable value or a failed read give false.
bool retry_window_active(runtime::AppState& state, std::string_view key, base::SystemTime now);
// The same at the state's clock.
bool retry_window_active(runtime::AppState& state, std::string_view key);
// The same rule for a value already read (a field of CloudCredential).
bool retry_window_active(const std::optional<std::string>& stored, base::SystemTime now);

// Stores the reason, replacing any earlier one. The first mark (none was
// stored) also goes to the device log at warning level: "This terminal needs
// to be approved again (<reason>). Sync is paused; billing continues.". A
// failed store is logged as a warning and not reported.
void mark_reapproval_needed(runtime::AppState& state, std::string_view reason);
// The same, judging "first" by the credential read once and keeping it in
// step.
void mark_reapproval_needed(runtime::AppState& state, CloudCredential& credential, std::string_view reason);

}  // namespace plivon::device
