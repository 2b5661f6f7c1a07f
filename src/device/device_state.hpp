#pragma once
// The device's own store in `cloud_sync_state`: the accessors that the device
// credential code, the sign-in and the sync code use, the device credential,
// the installation's stable id, the workspace to pair with, and the business
// this terminal belongs to.
//
// Unlike runtime::cloud_state_get, device_state_get treats a value that is
// blank after trimming as absent, and the writers report failures as a text
// naming the key. Every statement runs alone on a borrowed connection, in
// autocommit mode. None of these functions logs a value (the device secret
// lives here).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::device {

struct CloudCredential;

// The stored value exactly as stored; none when the key is missing, the
// value is blank, or the read fails.
std::optional<std::string> device_state_get(db::DbPool& pool, std::string_view key);
// Inserts or updates the key, through the writer. Failure: "write
// cloud_sync_state.<key>: <error>".
std::expected<void, std::string> device_state_set(db::DbPool& pool, std::string_view key, std::string_view value);
// Deletes the key through the writer (a missing key is no error).
// Failure: "delete cloud_sync_state.<key>: <error>".
std::expected<void, std::string> device_state_delete(db::DbPool& pool, std::string_view key);

struct DeviceCredential {
    std::string device_id;
    std::string device_secret;
};

// Both `device_id` and `device_secret` present (not blank), else none.
std::optional<DeviceCredential> load_device_credential(db::DbPool& pool);

// This installation's id: the stored one; else the earlier id when it reads
// as a UUID (kept trimmed, in its own form); else a new random one. Two first
// callers racing agree on one id.
std::expected<std::string, std::string> ensure_device_install_id(db::DbPool& pool,
                                                                 std::optional<std::string_view> earlier_id);

// True for a UUID in one of the forms: 32 hex digits, 8-4-4-4-12, that form
// in braces, or after "urn:uuid:" (either letter case).
bool is_uuid_text(std::string_view text);

// The workspace to pair with: the typed id (trimmed, "_" made "-") when not
// blank; else the stored `workspace_id`; else any organisation's slug.
std::optional<std::string> stored_workspace_id(db::DbPool& pool, std::optional<std::string_view> typed);

// The business of the outlet named by `selected_outlet_id`; none when no
// outlet is selected, no row matches, the value is empty or the read fails.
std::optional<std::string> selected_outlet_business_id(db::DbPool& pool);

// The business of the paired terminal: `device_business_id`; else the
// `business_id` claim of the stored cloud token when it is a device token;
// else the selected outlet's business. A value found in one of the two later
// ways is stored as `device_business_id` (a failed store is ignored).
std::optional<std::string> resolve_device_business_id(runtime::AppState& state);
// The same from a credential read once (see credential.hpp), which the store
// keeps in step.
std::optional<std::string> resolve_device_business_id(runtime::AppState& state, CloudCredential& credential);

}  // namespace plivon::device
