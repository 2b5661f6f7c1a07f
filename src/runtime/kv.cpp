/*
 * Reads and writes single rows of the two key-value tables. The forms that take a connection run
 * one statement and return its error, leaving the transaction to the caller; the pool forms of put
 * and delete wrap them in a transaction of their own. The get and set forms are the lenient ones:
 * they turn a failure into none or a log line, so they don't suit a caller that must know whether
 * the store worked.
 */
#include "runtime/kv.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"

namespace plivon::runtime {
namespace {
constexpr std::string_view kKvTarget = log::target::kState;
}  // namespace

std::optional<std::string> cloud_state_get(db::DbPool& pool, std::string_view key) {
    // Asking for an optional string keeps a NULL value apart from a missing row, which makes three
    // layers to unwrap: the outcome, the row, the column.
    auto row = pool.query_one<std::optional<std::string>>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
    if (!row || !*row) return std::nullopt;
    const std::optional<std::string>& value = **row;
    // A stored "" becomes none here, while cloud_state_read returns it as an empty string.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> cloud_state_get(const AppState& state, std::string_view key) {
    // A state without a pool reads as if the key had no row.
    if (!state.pool) return std::nullopt;
    return cloud_state_get(*state.pool, key);
}

void cloud_state_set(db::DbPool& pool, std::string_view key, std::string_view value) {
    auto r = db::execute_write(pool, "INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, value);
    // The warning names the key but leaves out the value, since this table also holds secrets.
    if (!r) log::warn(kKvTarget, "could not store cloud_sync_state.{}: {}", key, r.error().text());
}

std::expected<void, db::DbError> cloud_state_put(db::DbPool& pool, std::string_view key, std::string_view value) {
    // Passing conn picks the overload that takes a connection, so the statement runs inside this
    // transaction and not on a second connection.
    return db::run_in_transaction(pool, [&](db::Connection& conn) { return cloud_state_put(conn, key, value); });
}

std::expected<void, db::DbError> cloud_state_delete(db::DbPool& pool, std::string_view key) {
    return db::run_in_transaction(pool, [&](db::Connection& conn) { return cloud_state_delete(conn, key); });
}

void cloud_state_set(const AppState& state, std::string_view key, std::string_view value) {
    // Without a pool the write is dropped with no log line.
    if (state.pool) cloud_state_set(*state.pool, key, value);
}

std::expected<std::optional<std::string>, db::DbError> cloud_state_read(db::Connection& conn, std::string_view key) {
    return conn.query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
}

std::expected<void, db::DbError> cloud_state_put(db::Connection& conn, std::string_view key, std::string_view value) {
    auto r = conn.execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, value);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<bool, db::DbError> cloud_state_put_if_absent(db::Connection& conn, std::string_view key,
                                                           std::string_view value) {
    // One statement both checks and inserts, so no other writer can slip in between. An existing
    // row is kept even when its value is empty.
    auto r = conn.execute("INSERT OR IGNORE INTO cloud_sync_state (key, value) VALUES (?, ?)", key, value);
    if (!r) return std::unexpected(std::move(r.error()));
    // The row count tells the cases apart: 1 for a new key gives true, 0 for a key already there
    // gives false.
    return *r > 0;
}

std::expected<void, db::DbError> cloud_state_delete(db::Connection& conn, std::string_view key) {
    auto r = conn.execute("DELETE FROM cloud_sync_state WHERE key = ?", key);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::optional<std::string> selected_outlet(const AppState& state) {
    // A database error also reads as no outlet selected, because cloud_state_get merges the two.
    return cloud_state_get(state, runtime::keys::kSelectedOutletId);
}

std::expected<std::optional<std::string>, db::DbError> app_setting_get(db::Connection& conn, std::string_view key) {
    return conn.query_one<std::string>("SELECT value FROM app_settings WHERE key = ?", key);
}

// There is no pool form, so the caller's connection decides which transaction the change commits
// or rolls back with.
std::expected<void, db::DbError> app_setting_set(db::Connection& conn, std::string_view key, std::string_view value) {
    auto r = conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", key, value);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, db::DbError> app_setting_delete(db::Connection& conn, std::string_view key) {
    auto r = conn.execute("DELETE FROM app_settings WHERE key = ?", key);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::runtime
