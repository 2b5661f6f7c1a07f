/*
 * Decides whether a stored time still holds back a new attempt, and records why the terminal has
 * to be approved again. The window checks that take a key read the text from the device state and
 * pass it to the overload that parses it, so one rule serves both kinds of caller. The mark
 * without a credential loads one first and hands it to the overload that stores the reason.
 * Without a pool the key checks answer false and the marks do nothing.
 */
#include "device/reapproval.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::device {
namespace {

// RFC 3339 needs an offset; SQLite's offset-less form is not such a time.
bool has_offset(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == 'Z' || text.back() == 'z') return true;
    if (text.size() < 6) return false;
    // A numeric offset fills the last six characters, as in "+05:30": the sign at 0 and the colon
    // at 3. "2024-05-01 10:00:00" ends in ":00:00" and fails on the sign; the bare date
    // "2024-05-01" ends in "-05-01" and fails on the colon.
    const std::string_view tail = text.substr(text.size() - 6);
    return (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
}

}  // namespace

bool retry_window_active(runtime::AppState& state, std::string_view key, base::SystemTime now) {
    if (!state.pool) return false;
    return retry_window_active(device_state_get(*state.pool, key), now);
}

bool retry_window_active(const std::optional<std::string>& stored, base::SystemTime now) {
    if (!stored || !has_offset(*stored)) return false;
    const auto until = base::parse_timestamp(*stored);
    return until && *until > now;
}

bool retry_window_active(runtime::AppState& state, std::string_view key) {
    return retry_window_active(state, key, state.clock.now());
}

void mark_reapproval_needed(runtime::AppState& state, std::string_view reason) {
    if (!state.pool) return;
    auto credential = read_cloud_credential(state);
    mark_reapproval_needed(state, credential, reason);
}

void mark_reapproval_needed(runtime::AppState& state, CloudCredential& credential, std::string_view reason) {
    if (!state.pool) return;
    // Read before credential_set, which keeps the credential in step: afterwards the field would
    // hold a reason and no mark would count as the first.
    const bool first = !credential.reapproval_needed.has_value();
    if (auto stored = credential_set(*state.pool, credential, runtime::keys::kDeviceReapprovalNeeded, reason);
        !stored) {
        log::warn(log::target::kCloudToken, "could not record re-approval state: {}", stored.error());
    }
    if (first) {
        telemetry::log_event("This terminal needs to be approved again (" + std::string(reason) +
                                 "). Sync is paused; billing continues.",
                             3);
    }
}

}  // namespace plivon::device
