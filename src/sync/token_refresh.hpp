#pragma once
// Keeping the cloud token valid before it runs out. A terminal with a device
// credential renews its device token (device/device_token.hpp); otherwise an
// owner's sign-in token is renewed at the cloud's "/api/v1/auth/refresh"
// once it expires within 7 days. An owner token the cloud refuses after it
// has run out marks the terminal for re-approval ("owner_token_lapsed").

#include <expected>
#include <string>

#include "cloud/http_client.hpp"
#include "device/credential.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync {

// One refresh request for the stored owner token; stores the new token,
// then caches it. The reason of a failure, as a text.
std::expected<void, std::string> request_token_refresh(runtime::AppState& state,
                                                       const cloud::RequestControl& control = {});
std::expected<void, std::string> request_token_refresh(runtime::AppState& state, device::CloudCredential& credential,
                                                       const cloud::RequestControl& control = {});

// Never fails: what goes wrong goes to the sync log and the logs. The form
// with a credential (a sync cycle's, read once) reads it and keeps it in step
// with what it stores; the other reads the credential itself.
void refresh_cloud_token(runtime::AppState& state, const cloud::RequestControl& control = {});
void refresh_cloud_token(runtime::AppState& state, device::CloudCredential& credential,
                         const cloud::RequestControl& control = {});

}  // namespace plivon::sync
