/*
 * Loads the terminal's cloud keys into one CloudCredential and keeps that record in step with
 * later writes. kFields ties a stored key to its member, and field, remember and
 * read_cloud_credential work through it; the token is handled apart, since it comes from the
 * AppState cache first and is not tested for blanks. credential_set and credential_delete write
 * the database first and touch the record after success.
 */
#include "device/credential.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "db/pool.hpp"
#include "device/claim_readers.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::device {
namespace {

using Field = std::optional<std::string> CloudCredential::*;

// The keys read the way device_state_get reads one (a blank value is none).
constexpr std::array<std::pair<std::string_view, Field>, 10> kFields{{
    {runtime::keys::kDeviceId, &CloudCredential::device_id},
    {runtime::keys::kDeviceSecret, &CloudCredential::device_secret},
    {runtime::keys::kDeviceBusinessId, &CloudCredential::device_business_id},
    {runtime::keys::kQueueBusinessId, &CloudCredential::queue_business_id},
    {runtime::keys::kSwitchDrainToken, &CloudCredential::switch_drain_token},
    {runtime::keys::kDeviceRetiring, &CloudCredential::retiring},
    {runtime::keys::kDeviceReapprovalNeeded, &CloudCredential::reapproval_needed},
    {runtime::keys::kDeviceTokenRetryAfter, &CloudCredential::token_retry_after},
    {runtime::keys::kDeviceTokenExpiredRetryAfter, &CloudCredential::expired_token_retry_after},
    {runtime::keys::kDeviceMigrationRetryAfter, &CloudCredential::migration_retry_after},
}};

// A null member pointer means the key is not in the table; callers must test for it before
// applying the result to a record.
Field field_of(std::string_view key) {
    for (const auto& [name, field] : kFields) {
        if (name == key) return field;
    }
    return nullptr;
}

std::optional<std::string> unless_blank(std::string_view value) {
    // Trimming is for the test alone; a value with text in it keeps its outer white space.
    if (base::trim_white_space(value).empty()) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<DeviceCredential> CloudCredential::device_credential() const {
    if (!device_id || !device_secret) return std::nullopt;
    return DeviceCredential{*device_id, *device_secret};
}

// Decoded from the token at each call, so the answer follows a token changed through remember.
bool CloudCredential::holds_device_token() const { return token && is_device_token(*token); }

const std::optional<std::string>* CloudCredential::field(std::string_view key) const {
    if (key == runtime::keys::kCloudAuthToken) return &token;
    const Field f = field_of(key);
    // Null stands for an unknown key, while a known key without a value gives a pointer to an
    // empty optional. The pointer reaches into this record and must not outlive it.
    return f == nullptr ? nullptr : &(this->*f);
}

void CloudCredential::remember(std::string_view key, std::optional<std::string_view> value) {
    if (key == runtime::keys::kCloudAuthToken) {
        token = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
        return;
    }
    if (const Field f = field_of(key)) this->*f = value ? unless_blank(*value) : std::nullopt;
}

CloudCredential read_cloud_credential(runtime::AppState& state) {
    CloudCredential out;
    // The entries of kFields are named by index, so a new entry needs its index added here too;
    // otherwise its member stays none after a read.
    auto rows = runtime::cloud_state_read_keys(*state.pool, {runtime::keys::kCloudAuthToken, kFields[0].first,
                                                             kFields[1].first, kFields[2].first, kFields[3].first,
                                                             kFields[4].first, kFields[5].first, kFields[6].first,
                                                             kFields[7].first, kFields[8].first, kFields[9].first});
    if (rows) {
        for (auto& [key, value] : *rows) {
            if (key == runtime::keys::kCloudAuthToken) continue;
            out.remember(key, value);
        }
    }
    out.token = state.cloud_token();
    // The stored token is used just when the cache is empty. After a failed read a cached token is
    // still returned, beside fields that are none.
    if (!out.token && rows) {
        if (auto stored = rows->find(runtime::keys::kCloudAuthToken); stored != rows->end()) {
            out.token = state.set_cloud_token_if_absent(std::move(stored->second));
        }
    }
    return out;
}

std::expected<void, std::string> credential_set(db::DbPool& pool, CloudCredential& credential, std::string_view key,
                                                std::string_view value) {
    auto stored = device_state_set(pool, key, value);
    // After a failed write the record keeps its old value, so later steps do not act on one that
    // was not stored.
    if (stored) credential.remember(key, value);
    return stored;
}

std::expected<void, std::string> credential_delete(db::DbPool& pool, CloudCredential& credential,
                                                   std::string_view key) {
    auto deleted = device_state_delete(pool, key);
    if (deleted) credential.remember(key, std::nullopt);
    return deleted;
}

}  // namespace plivon::device
