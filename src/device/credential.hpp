#pragma once
// The terminal's cloud credential as one record: the bearer token and its
// kind, the device credential and its business, the queue's business and
// the drain token of a switch, the retirement and re-approval marks, and the
// retry windows.
//
// A sync cycle reads it once, by one statement, and hands it to every step
// of the cycle; the steps' own writes of these keys go through
// credential_set / credential_delete, which keep the record in step with
// what they stored. A key that another thread changes meanwhile is seen by
// the next cycle, never half-way through this one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"

namespace plivon::device {

struct CloudCredential {
    // The cloud token: the state's cached copy, else `cloud_auth_token` as
    // stored. The other fields are none when their key is missing or blank.
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    std::optional<std::string> device_secret;
    std::optional<std::string> device_business_id;
    std::optional<std::string> queue_business_id;
    std::optional<std::string> switch_drain_token;
    std::optional<std::string> retiring;
    std::optional<std::string> reapproval_needed;
    std::optional<std::string> token_retry_after;
    std::optional<std::string> expired_token_retry_after;
    std::optional<std::string> migration_retry_after;

    // Both `device_id` and `device_secret` present, else none.
    std::optional<DeviceCredential> device_credential() const;
    // The token is a device token (its claims' "typ" is "device").
    bool holds_device_token() const;
    // The field of a key of the record; none for another key.
    const std::optional<std::string>* field(std::string_view key) const;
    // Keeps the record in step with a store (a value) or a delete (none) of
    // one of its keys; another key is ignored.
    void remember(std::string_view key, std::optional<std::string_view> value);
};

// Reads the record by one statement. A failed read leaves every stored field
// none (as a failed read of one key counts as a missing key); a token the
// state did not hold yet fills its cache.
CloudCredential read_cloud_credential(runtime::AppState& state);

// A store or delete of one of the record's keys (device_state_set and
// device_state_delete), remembered by the record when it succeeded.
std::expected<void, std::string> credential_set(db::DbPool& pool, CloudCredential& credential, std::string_view key,
                                                std::string_view value);
std::expected<void, std::string> credential_delete(db::DbPool& pool, CloudCredential& credential, std::string_view key);

}  // namespace plivon::device
