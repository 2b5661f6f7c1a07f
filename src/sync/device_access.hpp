#pragma once
// The terminal's sync identity as each sync cycle sees it: the gate that
// decides whether a cycle runs in full, only pushes or stops, and the upkeep
// after the push and pull (a forced device token renewal after a 401, the
// retirement of a terminal the cloud is winding down, and the move of a
// terminal that still syncs on an owner's sign-in to a device credential of
// its own). While sync pauses or only pushes, billing and every local write
// go on; the changes wait in the outbox. Neither fails the cycle.

#include <optional>
#include <string>

#include "cloud/http_client.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync {

enum class SyncAccess {
    full,       // push and pull as usual
    push_only,  // push, but do not pull (a workspace switch drains)
    paused,     // neither (the terminal needs approval again)
};

// The forms with a credential read it (read once at the cycle's start) and
// keep it in step with what they store; the others read it themselves.
SyncAccess decide_sync_access(runtime::AppState& state, const cloud::RequestControl& control = {});
SyncAccess decide_sync_access(runtime::AppState& state, device::CloudCredential& credential,
                              const cloud::RequestControl& control = {});

// What the upkeep learns of the cycle.
struct CycleOutcome {
    // The push's failure text; none when it succeeded.
    std::optional<std::string> push_failure;
    // None when no pull ran; else the pull's failure text, or none inside
    // when it succeeded.
    std::optional<std::optional<std::string>> pull_result;
};

void maintain_device_credential(runtime::AppState& state, const CycleOutcome& cycle,
                                const cloud::RequestControl& control = {});
void maintain_device_credential(runtime::AppState& state, device::CloudCredential& credential,
                                const CycleOutcome& cycle, const cloud::RequestControl& control = {});

}  // namespace plivon::sync
