#pragma once
// The two key-value stores: `cloud_sync_state` (sync and device state,
// selections, secrets made at run time) and `app_settings` (device-local
// settings and flags). Key names live in state_keys.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::runtime {

// The value of a `cloud_sync_state` key. A missing row, an empty value and a
// database error all read as none.
std::optional<std::string> cloud_state_get(db::DbPool& pool, std::string_view key);
std::optional<std::string> cloud_state_get(const AppState& state, std::string_view key);

// Inserts or replaces a `cloud_sync_state` row, outside any transaction. A
// failure is logged at warn level and otherwise dropped.
void cloud_state_set(db::DbPool& pool, std::string_view key, std::string_view value);
void cloud_state_set(const AppState& state, std::string_view key, std::string_view value);

// The same write with its outcome, and the delete of a key (no row is no
// error), for callers that must report a failed store.
std::expected<void, db::DbError> cloud_state_put(db::DbPool& pool, std::string_view key, std::string_view value);
std::expected<void, db::DbError> cloud_state_delete(db::DbPool& pool, std::string_view key);
// `cloud_sync_state` on the caller's connection, normally inside its write
// transaction, with errors returned: the stored value (none when absent,
// an empty value read as it stands), a row inserted or replaced, a row
// inserted only where the key is absent (true when it was), a row deleted.
std::expected<std::optional<std::string>, db::DbError> cloud_state_read(db::Connection& conn, std::string_view key);
std::expected<void, db::DbError> cloud_state_put(db::Connection& conn, std::string_view key, std::string_view value);
std::expected<bool, db::DbError> cloud_state_put_if_absent(db::Connection& conn, std::string_view key,
                                                           std::string_view value);
std::expected<void, db::DbError> cloud_state_delete(db::Connection& conn, std::string_view key);

// The outlet this till works for ("selected_outlet_id"), when set.
std::optional<std::string> selected_outlet(const AppState& state);

// `app_settings`: the value of a key (none when absent), written with
// INSERT OR REPLACE, deleted. Unlike cloud_state_get, errors are returned.
std::expected<std::optional<std::string>, db::DbError> app_setting_get(db::Connection& conn, std::string_view key);
std::expected<void, db::DbError> app_setting_set(db::Connection& conn, std::string_view key, std::string_view value);
std::expected<void, db::DbError> app_setting_delete(db::Connection& conn, std::string_view key);

}  // namespace plivon::runtime
