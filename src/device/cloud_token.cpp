/*
 * Finds and stores the cloud token, works out which business the queued rows belong to, and
 * records a change of business. Token reads go to the AppState cache first and then to the stored
 * row; queue_business_id picks the business from the credential record or the selected outlet.
 * prepare_business_switch uses both and has to run before store_cloud_token, since afterwards
 * get_cloud_token would hand it the new token as the old one.
 */
#include "device/cloud_token.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::device {
namespace {

constexpr std::string_view kCloudTokenTarget = log::target::kCloudToken;

}  // namespace

std::optional<std::string> get_cloud_token(runtime::AppState& state) {
    if (auto held = state.cloud_token()) return held;
    auto row = runtime::cloud_state_read(*state.pool, runtime::keys::kCloudAuthToken);
    if (!row || !*row) return std::nullopt;
    return state.set_cloud_token_if_absent(std::move(**row));
}

std::expected<void, db::DbError> store_cloud_token(runtime::AppState& state, std::string_view token) {
    // Cache first: from here on get_cloud_token finds the new token, even before the row is
    // written.
    state.set_cloud_token(std::string(token));
    return runtime::cloud_state_put(*state.pool, runtime::keys::kCloudAuthToken, token);
}

std::optional<std::string> queue_business_id(runtime::AppState& state) {
    auto credential = read_cloud_credential(state);
    return queue_business_id(state, credential);
}

std::optional<std::string> queue_business_id(runtime::AppState& state, CloudCredential& credential) {
    if (credential.device_credential()) {
        // This may store the resolved business and update credential, so the call is not a plain
        // read. Without a result the queue's own key is tried next.
        if (auto business = resolve_device_business_id(state, credential)) return business;
    }
    if (credential.queue_business_id) return credential.queue_business_id;
    return selected_outlet_business_id(*state.pool);
}

bool queue_token_business_check(runtime::AppState& state) {
    auto credential = read_cloud_credential(state);
    return queue_token_business_check(state, credential);
}

bool queue_token_business_check(runtime::AppState& state, CloudCredential& credential) {
    // Tested first, because queue_business_id below can query and write the database.
    if (!credential.token || credential.holds_device_token()) return false;
    auto token_business = token_business_id(*credential.token);
    auto queued = queue_business_id(state, credential);
    if (!token_business || !queued) return false;
    return *token_business != *queued;
}

std::expected<void, std::string> prepare_business_switch(runtime::AppState& state, std::string_view new_business_id) {
    const auto old_token = get_cloud_token(state);
    const auto old_token_business = old_token ? token_business_id(*old_token) : std::nullopt;

    // The queue's business comes before the token's, because an earlier switch may still be
    // draining. Say rows of A are queued, no device credential is held and the sign-in is B's:
    // moving on to C still records A, and keep_token is false, so A's drain token stays as it is.
    auto leaving = queue_business_id(state);
    if (!leaving) leaving = old_token_business;
    if (!leaving) leaving = runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedBusinessId);
    if (!leaving) return {};

    if (*leaving == new_business_id) {
        (void)device_state_delete(*state.pool, runtime::keys::kSwitchDrainToken);
        return {};
    }

    const bool keep_token = old_token && old_token_business && *old_token_business == *leaving;

    auto record = [&]() -> std::expected<void, std::string> {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected("record the switch: " + tx.error().text());
        // Both writes go through the transaction's connection: another write started on the pool
        // inside this one would fail as a nested borrow.
        if (auto r = runtime::cloud_state_put(tx->conn(), runtime::keys::kQueueBusinessId, *leaving); !r) {
            return std::unexpected("record the business being left: " + r.error().text());
        }
        if (keep_token) {
            if (auto r = runtime::cloud_state_put(tx->conn(), runtime::keys::kSwitchDrainToken, *old_token); !r) {
                return std::unexpected("keep the sign-in of the business being left: " + r.error().text());
            }
        }
        if (auto r = tx->commit(); !r) return std::unexpected("record the switch: " + r.error().text());
        return {};
    };
    auto recorded = record();
    if (recorded) return {};

    // A count that cannot be read is treated like a non-empty queue: the recording error goes back
    // to the caller.
    auto queued = state.pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync");
    if (queued && *queued == 0) {
        log::warn(kCloudTokenTarget, "switch not recorded (nothing queued, sign-in goes ahead): {}", recorded.error());
        return {};
    }
    return recorded;
}

}  // namespace plivon::device
