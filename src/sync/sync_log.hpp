#pragma once
// The sync log (the lines of the current sync run, shown by the sync status)
// and the terminal's de-authorisation flag.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::sync {

// "HH:MM:SS" in the zone's wall-clock time; without a zone the UTC time
// followed by " UTC".
std::string format_sync_log_time(const std::optional<time::TimeZone>& zone, base::SystemTime at);

// Appends "[<time>] <message>" (the oldest line goes past 100), writes
// "[Sync] <message>" to the application log and offers the message to the
// device log, the values of the secrets it quotes redacted once for all
// three. Never fails.
void add_sync_log(runtime::AppState& state, std::string_view message);
// The same for a message that has passed already (log::redacted_line, whose
// outside values are escaped).
void add_sync_log(runtime::AppState& state, const base::Redacted& message);

// Empties the log for a new run and stamps its lines in the selected
// outlet's zone (UTC when it cannot be resolved).
void reset_sync_log(runtime::AppState& state);

std::vector<std::string> read_sync_log(const runtime::AppState& state);
// The lines joined with a newline.
std::string sync_log_text(const runtime::AppState& state);

// Sets ("true") or clears the de-authorisation flag; clearing a set flag
// logs the re-authorisation. Database errors leave the flag as it was.
void set_deauthorized(db::DbPool& pool, bool deauthorized);

}  // namespace plivon::sync
