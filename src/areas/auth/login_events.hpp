#pragma once
// Staff login events: an append-only record of who signed in at this till
// (PIN logins, failed PIN logins) and when they left (PIN logouts, and the
// close of an open login when the application exits). Every row is written
// with its outbox row ("staff_login_event", id, "upsert") in one transaction,
// so the cloud learns of it; rows are never updated.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::db {
class DbPool;
}
namespace plivon::platform {
class Shell;
}

namespace plivon::auth {

// Writes one event and its outbox row; returns the new id. The business date
// is the outlet's trading day at `at`; created_at is `at` with milliseconds
// and "Z". On failure nothing is left behind.
std::expected<std::string, db::DbError> insert_login_event(db::DbPool& pool, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view staff_id,
                                                           std::string_view event_type,
                                                           std::optional<std::string_view> reason,
                                                           std::chrono::system_clock::time_point at);

// The PIN login's recorder: books the event to the given outlet (when not
// empty), else the terminal's selected outlet, else writes nothing (warning).
// Never reports a failure; failures are logged.
void record_login_event(const runtime::AppState& state, std::string_view business_id, std::string_view staff_id,
                        std::optional<std::string_view> outlet_id, std::string_view event_type,
                        std::optional<std::string_view> reason);

// The outlet an event is booked to: the given one when not empty, else the
// terminal's selected outlet.
std::optional<std::string> event_outlet(const runtime::AppState& state, std::optional<std::string_view> given);

// The reason a logout is recorded with: a known one as given, anything else
// (or none) as "logout".
std::string_view logout_reason(const std::optional<std::string>& given);

// When the latest login or logout event is a login, writes its logout with
// the reason "app_close" at `at`; returns its id, or none when no login was
// open.
std::expected<std::optional<std::string>, db::DbError> record_app_close_logout(
    db::DbPool& pool, std::chrono::system_clock::time_point at);

// The exit hook that closes an open login when the application ends. Does
// nothing when the shell holds no AppState; logs a failure and lets the exit
// go on. Register it with exit_hooks() before the shell runs.
std::function<void(platform::Shell&)> app_close_logout_hook();

}  // namespace plivon::auth
