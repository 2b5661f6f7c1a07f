#pragma once
// The cloud's command to send chosen rows again: every row of the named
// entity types within a range is queued in the outbox in one transaction,
// and the sync worker is woken. Sales rows are chosen by business date at
// this terminal's outlet and business, customers and venue tables by when
// they were created.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"

namespace plivon::sync {

// The counts queued per type (`<type>_requeued`), with the business dates
// and outlet when they were used, and the names that have no table
// (`unknown_types`); or the text of the failure, with nothing queued.
std::expected<nlohmann::json, std::string> resync_push(runtime::AppState& state, const nlohmann::json& params);

// A date and time: RFC 3339 with an offset ("T", "t" or a space between date
// and time), else "YYYY-MM-DDTHH:MM:SS[.f]", "YYYY-MM-DD HH:MM:SS[.f]" or
// "YYYY-MM-DDTHH:MM" read as UTC. Error: "<name> is not a datetime: <text>".
std::expected<std::chrono::system_clock::time_point, std::string> remote_command_datetime(std::string_view name,
                                                                                          std::string_view text);
// A "YYYY-MM-DD" date, written back in that form.
// Error: "<name> must be a date (YYYY-MM-DD): <text>".
std::expected<std::string, std::string> remote_command_business_date(std::string_view name, std::string_view text);

}  // namespace plivon::sync
