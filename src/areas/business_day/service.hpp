#pragma once
// The business day as the order routes need it: stale days of an outlet are
// closed before new work, and today's session is found or opened.
//
// Only the session part is here so far; leftover stock of a stale day is not
// settled by these calls yet.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::business_day {

struct OpenSession {
    std::optional<std::string> session_id;
    std::string business_date;
};

// Closes the outlet's sessions still open from business dates before
// `today`, each with an audit row and its outbox row, on the caller's
// transaction. Returns how many it closed.
std::expected<std::int64_t, db::DbError> auto_close_stale_sessions(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id, std::string_view today,
                                                                   std::string_view now,
                                                                   const std::optional<std::string>& actor_id);

// The stale-day close in a write transaction of its own; nothing to do for
// an empty outlet id.
std::expected<void, db::DbError> close_stale_sessions_now(const runtime::AppState& state, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view actor_id);

// On the caller's transaction: the outlet's business date, a device clock
// behind the newest bill recorded, stale days closed, and the day's session
// (opened here when the outlet works with one session a day).
std::expected<OpenSession, db::DbError> ensure_open_session(db::Connection& conn, const runtime::AppState& state,
                                                            std::string_view actor_id, std::string_view business_id,
                                                            std::string_view outlet_id);

}  // namespace plivon::business_day
