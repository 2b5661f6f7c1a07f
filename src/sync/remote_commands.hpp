#pragma once
// The commands the cloud queues for this terminal: fetched once per full
// sync cycle, run one after another in the cloud's order, each acknowledged
// with its outcome. The terminal keeps nothing about them; a command the
// cloud lists again runs again.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync {

// What running one command yields: a value, or the text of its failure.
using CommandOutcome = std::expected<nlohmann::json, std::string>;

// One poll. Fails only when the pending-commands reply cannot be read; every
// other failure is logged, and a command's own failure is acknowledged.
// `control` cuts the requests short (a stopping server); once it has, no
// further command runs.
std::expected<void, std::string> poll_remote_commands(runtime::AppState& state,
                                                      const cloud::RequestControl& control = {});

// Whether a command's params are for this terminal's outlet: yes unless they
// are an object whose `outlet_id` text differs (byte for byte).
bool command_targets_outlet(const nlohmann::json& params, std::string_view outlet_id);

// The terminal's own device-log level override: stored in `app_settings`
// (any level but warn with an expiry in the future, kept at most 24 h ahead)
// and put in force at once with the outlet's override.
CommandOutcome set_log_level(runtime::AppState& state, const nlohmann::json& params);

// Forgets every pull cursor, so the next full cycle pulls everything again.
CommandOutcome force_pull(runtime::AppState& state);

}  // namespace plivon::sync
