/*
 * Decides what a sync cycle may do with the cloud and, from the cycle's outcome, looks after the
 * terminal's credential. decide_sync_access answers push only, paused or full, renewing a device
 * token on the way where there is one. maintain_device_credential takes the outcome and renews a
 * refused token, finishes a retirement, or moves a terminal from an owner's sign-in to a
 * credential of its own. Both pass one CloudCredential through their steps, so the order of checks
 * and changes matters. Failures are logged, not returned to the caller.
 */
#include "sync/device_access.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "device/device_token.hpp"
#include "device/reapproval.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/frame.hpp"
#include "sync/sync_log.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kTarget = log::target::kDeviceAuth;
constexpr int kWarnLevel = 3;
constexpr std::size_t kBodyChars = 200;
constexpr std::size_t kSecretBytes = 32;  // 64 hexadecimal digits
// For 4xx answers to a registration; kFailedRetry covers the other statuses outside 2xx. A network
// error sets neither wait, so the next cycle may try again.
constexpr std::chrono::seconds kRefusedRetry{86400};
constexpr std::chrono::seconds kFailedRetry{600};

// False when there is no text, so a step that did not fail matches nothing.
// maintain_device_credential recognises failures by their wording alone: rewording them where they
// are made would switch off its branches.
bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

// Counts code points, not bytes, so a cut never splits a character: each step takes one byte and
// then the continuation bytes (10xxxxxx) behind it. With `chars` 2, a 2-byte, a 3-byte and a
// 1-byte character give a cut at 5. Invalid input is made valid first.
std::string first_chars(std::string_view text, std::size_t chars) {
    const std::string valid = base::utf8_lossy(text);
    std::size_t cut = 0;
    for (std::size_t n = 0; cut < valid.size() && n < chars; ++n) {
        ++cut;
        while (cut < valid.size() && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) ++cut;
    }
    return valid.substr(0, cut);
}

// Tells the cloud that a retiring terminal has nothing left to push: an empty
// push once the outbox is empty and this cycle's push went through.
void finish_retirement(runtime::AppState& state, device::CloudCredential& credential, const CycleOutcome& cycle,
                       const cloud::RequestControl& control) {
    db::DbPool& pool = *state.pool;
    // The mark keeps these messages from repeating every cycle; maintain_device_credential removes
    // it after a pull that succeeds.
    if (!credential.retiring) {
        (void)device::credential_set(pool, credential, runtime::keys::kDeviceRetiring,
                                     base::format_rfc3339_offset(state.clock.now()));
        add_sync_log(state, "This terminal is being retired: its remaining sales are still pushed; pulls are refused.");
        telemetry::log_event("Terminal is retiring: pushing the remaining queue, pulls refused by the cloud",
                             kWarnLevel);
    }
    if (cycle.push_failure) return;
    // Asked again after the write above: unless the credential holds the mark, the cloud is told
    // nothing.
    if (!credential.retiring) return;
    // A count that could not be read is treated like a queue with entries: the cloud must not hear
    // "empty" while sales may remain. A later cycle asks again.
    const auto queued = count_pending_sync(pool);
    if (!queued || *queued != 0) return;
    const auto& token = credential.token;
    if (!token) return;

    std::vector<cloud::Header> headers{cloud::bearer_header(*token)};
    cloud_request_headers(state, headers);
    add_pending_count_header(state, headers, 0);
    headers.emplace_back("Content-Type", "application/json");
    const std::string url = state.cloud_api_url + "/api/v1/sync/push";
    auto reply = state.http_client->request("POST", url, headers, std::string_view(R"({"operations":[]})"), control);
    // An error of kind body still carries the status the server sent, so it is judged below like a
    // reply; the other kinds end here.
    if (!reply && reply.error().kind != cloud::HttpError::Kind::body) {
        log::warn(kTarget, "empty push to finish retirement failed: {}", cloud::network_error_text(url, reply.error()));
        return;
    }
    // The body is not read: only the status class matters.
    const unsigned status = reply ? reply->status : reply.error().status;
    if (status >= 200 && status <= 299) {
        add_sync_log(state, "Queue empty: told the cloud this retiring terminal is drained.");
    } else {
        log::warn(kTarget, "empty push to finish retirement returned {}", cloud::status_line_text(status));
    }
}

// Registers a device credential of this terminal's own, under the owner's
// sign-in, and stores it; the failure text when it could not.
std::optional<std::string> register_device_credential(runtime::AppState& state, device::CloudCredential& credential,
                                                      const std::string& owner_token, const std::string& device_id,
                                                      const cloud::RequestControl& control) {
    db::DbPool& pool = *state.pool;
    // The request carries only the secret's SHA-256. The secret itself is written to the local
    // database further down, after a 2xx answer.
    const std::string secret = base::random_hex(kSecretBytes);
    nlohmann::ordered_json body;
    body["secret_hash"] = base::sha256_hex(secret);
    if (auto outlet = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId)) body["outlet_id"] = *outlet;
    const std::string api_url = state.cloud_api_url;
    // The id comes from a token: it stays one segment of the address.
    const std::string url = api_url + "/api/v1/devices/" + cloud::path_segment(device_id) + "/credential";
    // The replace handler keeps dump from throwing when the outlet id is not valid UTF-8.
    auto reply = state.http_client->request("POST", url,
                                            {cloud::bearer_header(owner_token), {"Content-Type", "application/json"}},
                                            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                            control);
    if (!reply && reply.error().kind != cloud::HttpError::Kind::body) {
        return cloud::network_error_text(url, reply.error());
    }
    const unsigned status = reply ? reply->status : reply.error().status;
    if (status < 200 || status > 299) {
        const std::string text = reply ? reply->body : std::string();
        // A 403 waits 86400 seconds, a 503 waits 600. maintain_device_credential checks the stored
        // time before it registers again.
        const auto wait = status >= 400 && status <= 499 ? kRefusedRetry : kFailedRetry;
        (void)device::credential_set(pool, credential, runtime::keys::kDeviceMigrationRetryAfter,
                                     base::format_rfc3339_offset(state.clock.now() + wait));
        return "credential registration returned " + cloud::status_line_text(status) + ": " +
               cloud::cloud_text(first_chars(text, kBodyChars));
    }

    // The business named by the owner's token comes before the one selected on the terminal. With
    // neither, the registration still goes through and no business is stored.
    std::optional<std::string> business = device::token_business_id(owner_token);
    if (!business) business = runtime::cloud_state_get(pool, runtime::keys::kSelectedBusinessId);
    // Id, secret and cloud address belong together, so they are written in one transaction: a new
    // id beside an old secret would be no usable credential. A failed write returns before the
    // commit.
    auto store = [&]() -> std::expected<void, db::DbError> {
        auto tx = db::begin_immediate(pool);
        if (!tx) return std::unexpected(std::move(tx.error()));
        for (const auto& [key, value] :
             {std::pair{runtime::keys::kDeviceId, std::string_view(device_id)},
              std::pair{runtime::keys::kDeviceSecret, std::string_view(secret)},
              std::pair{runtime::keys::kDevicePairedCloudApiUrl, std::string_view(api_url)}}) {
            if (auto r = runtime::cloud_state_put(tx->conn(), key, value); !r) return r;
        }
        if (business) {
            if (auto r = runtime::cloud_state_put(tx->conn(), runtime::keys::kDeviceBusinessId, *business); !r) {
                return r;
            }
        }
        return tx->commit();
    };
    if (auto stored = store(); !stored) return "could not store the device credential: " + stored.error().text();
    // Done after the commit, so that the credential in memory does not run ahead of the database,
    // and before fetch_device_token, which is handed that credential.
    credential.remember(runtime::keys::kDeviceId, device_id);
    credential.remember(runtime::keys::kDeviceSecret, secret);
    if (business) credential.remember(runtime::keys::kDeviceBusinessId, *business);

    // A token that cannot be fetched yet is no failed registration: the credential is stored, so
    // nullopt is returned either way and the caller does not report a failed move.
    if (auto fetched = device::fetch_device_token(state, credential, control)) {
        add_sync_log(state,
                     "This terminal now syncs with its own device credential; the owner's sign-in is no longer used "
                     "for sync.");
    } else {
        add_sync_log(state, "Device credential registered; token pending: " + fetched.error().display());
    }
    return std::nullopt;
}

}  // namespace

SyncAccess decide_sync_access(runtime::AppState& state, const cloud::RequestControl& control) {
    auto credential = device::read_cloud_credential(state);
    return decide_sync_access(state, credential, control);
}

SyncAccess decide_sync_access(runtime::AppState& state, device::CloudCredential& credential,
                              const cloud::RequestControl& control) {
    // Comes before the renewal and the approval check, so a pending switch outranks a pause: sales
    // still upload even when the terminal needs approval.
    if (device::queue_token_business_check(state, credential)) {
        add_sync_log(state,
                     "An owner signed in to a different workspace: uploading this terminal's unsynced sales before "
                     "the switch; pulls are paused.");
        return SyncAccess::push_only;
    }
    db::DbPool& pool = *state.pool;
    // A failed renewal is only logged and does not itself deny access; the approval reason read
    // afterwards decides.
    if (credential.device_credential()) {
        if (auto renewed = device::ensure_device_token(state, credential, false, true, control); !renewed) {
            add_sync_log(state, "Device token renewal failed: " + renewed.error().display());
        }
    }
    // No other reason is lifted here. Without a token, without a readable time left, or with 0
    // seconds left, the pause stays.
    if (credential.reapproval_needed == std::optional<std::string>("owner_token_lapsed")) {
        const auto& token = credential.token;
        const auto left = token ? device::token_seconds_left(*token, base::unix_seconds(state.clock.now()))
                                : std::nullopt;
        // A new sign-in with time left lifts the pause by itself.
        if (left && *left > 0) {
            (void)device::credential_delete(pool, credential, runtime::keys::kDeviceReapprovalNeeded);
        }
    }
    // Read from the credential again, after the step above had its chance to lift the pause.
    if (const auto& reason = credential.reapproval_needed) {
        add_sync_log(state, "Sync paused: this terminal needs to be approved again (" + *reason +
                                "). Sales are kept and will sync after approval.");
        return SyncAccess::paused;
    }
    return SyncAccess::full;
}

void maintain_device_credential(runtime::AppState& state, const CycleOutcome& cycle,
                                const cloud::RequestControl& control) {
    auto credential = device::read_cloud_credential(state);
    maintain_device_credential(state, credential, cycle, control);
}

void maintain_device_credential(runtime::AppState& state, device::CloudCredential& credential,
                                const CycleOutcome& cycle, const cloud::RequestControl& control) {
    if (device::queue_token_business_check(state, credential)) return;
    db::DbPool& pool = *state.pool;
    // pull_result has two levels: the outer one is empty when no pull ran, the inner one when the
    // pull went through. Both become "no failure" here, so where the difference counts pull_result
    // itself is asked.
    const std::optional<std::string> pull_failure = cycle.pull_result ? *cycle.pull_result
                                                                      : std::optional<std::string>();

    // 1. A refused token: renew the device token at once.
    if (contains(cycle.push_failure, "401 Unauthorized") || contains(pull_failure, "401 Unauthorized")) {
        // Returns whether or not the renewal worked and leaves the rest to a later cycle. Without
        // a device credential there is nothing to renew, and a 401 goes on to the checks below.
        if (credential.device_credential()) {
            if (auto renewed = device::ensure_device_token(state, credential, true, false, control); !renewed) {
                add_sync_log(state, "Device token renewal after 401 failed: " + renewed.error().display());
            }
            return;
        }
    }

    // 2. Retirement, or its end.
    if (contains(pull_failure, "device_retiring")) {
        finish_retirement(state, credential, cycle, control);
        return;
    }
    // A pull that ran and succeeded shows that the retirement is over. A cycle without a pull
    // shows nothing and leaves the mark alone.
    if (cycle.pull_result && !pull_failure) {
        (void)device::credential_delete(pool, credential, runtime::keys::kDeviceRetiring);
    }

    // Moving to a new credential waits for a cycle without failures; one that made no pull passes
    // too.
    if (cycle.push_failure || pull_failure) return;

    // 3. A terminal still on an owner's sign-in moves to a credential of its own.
    if (state.get_app_mode() != std::optional<std::string>("cloud")) return;
    if (credential.device_credential()) return;
    // A copy, not a reference: register_device_credential changes the credential while it holds
    // this token by reference.
    const auto token = credential.token;
    if (!token || device::is_device_token(*token)) return;
    // The terminal's id comes from the owner token's claims. If it is missing, not a string or
    // empty, the terminal stays on the owner's sign-in without a message.
    const auto claims = device::decode_token_claims(*token);
    std::optional<std::string> device_id;
    if (claims && claims->is_object()) {
        const auto it = claims->find("device_id");
        if (it != claims->end() && it->is_string()) device_id = it->get<std::string>();
    }
    if (!device_id || device_id->empty()) return;
    if (device::retry_window_active(credential.migration_retry_after, state.clock.now())) return;

    // On failure no device credential has been stored, so a later cycle comes back here once any
    // retry window is over.
    if (auto failure = register_device_credential(state, credential, *token, *device_id, control)) {
        add_sync_log(state, "Moving to a device credential failed (will retry): " + *failure);
    }
}

}  // namespace plivon::sync
