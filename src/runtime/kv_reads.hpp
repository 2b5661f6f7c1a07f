#pragma once
// Reads of the key-value tables (`cloud_sync_state`, `app_settings`) with
// their errors returned, for callers that must tell a missing key from a
// failed read, and several `cloud_sync_state` keys in one statement, for a
// caller that needs them as one consistent record. The pool forms borrow a
// connection for the one statement (app_setting_read only when what it kept
// no longer stands); a read inside a write transaction takes that
// transaction's connection (kv.hpp's forms for single keys).

#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::runtime {

// The stored value (an empty one as it stands); none without a row.
std::expected<std::optional<std::string>, db::DbError> cloud_state_read(db::DbPool& pool, std::string_view key);
// The same for `app_settings`, kept in memory between the commits that
// change that table (db/kept.hpp): the terminal guard reads the
// de-authorisation flag on every request, whichever writer set it.
std::expected<std::optional<std::string>, db::DbError> app_setting_read(db::DbPool& pool, std::string_view key);

// The rows of the keys asked for, by key (a key without a row is left out),
// read by one statement, so they are all as of one moment.
using StateValues = std::map<std::string, std::string, std::less<>>;
std::expected<StateValues, db::DbError> cloud_state_read_keys(db::Connection& conn,
                                                              std::initializer_list<std::string_view> keys);
std::expected<StateValues, db::DbError> cloud_state_read_keys(db::DbPool& pool,
                                                              std::initializer_list<std::string_view> keys);

}  // namespace plivon::runtime
