#pragma once
// The terminal's cloud bearer token (an owner's cloud sign-in or the device
// token) and the record of a change of business.
//
// The token lives in `cloud_sync_state` under `cloud_auth_token`, with an
// in-memory copy in AppState (AppState::cloud_token). Writers
// that obtain or drop a token keep both in step; readers take the copy first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::device {

// The cached token; else the stored row (which then fills the cache). A read
// failure counts as no token. A token cached meanwhile by another writer is
// never replaced by the older stored value.
std::optional<std::string> get_cloud_token(runtime::AppState& state);

// Puts the token into the cache, then writes `cloud_auth_token`. The cache is
// updated even when the write fails (the failure is returned).
std::expected<void, db::DbError> store_cloud_token(runtime::AppState& state, std::string_view token);

// The business the queued outbox rows belong to: with a device credential,
// the device's business; else the `queue_business_id` key; else the selected
// outlet's business. Never fails (read failures count as missing values).
std::optional<std::string> queue_business_id(runtime::AppState& state);
std::optional<std::string> queue_business_id(runtime::AppState& state, CloudCredential& credential);

// True while the stored token is a person's sign-in for a known business
// other than the queue's (a switch is being drained).
bool queue_token_business_check(runtime::AppState& state);
bool queue_token_business_check(runtime::AppState& state, CloudCredential& credential);

// Records a change of business before a cloud sign-in stores its own token:
// the business being left as `queue_business_id` and, when the old token
// belongs to it, that token as `switch_drain_token`, so the queued rows keep a
// sign-in to reach the cloud with. Moving back to the queue's business clears
// `switch_drain_token`. A failed record is forgiven (logged) while the outbox
// is empty; otherwise its text is returned.
std::expected<void, std::string> prepare_business_switch(runtime::AppState& state, std::string_view new_business_id);

}  // namespace plivon::device
