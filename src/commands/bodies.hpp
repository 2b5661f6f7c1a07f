#pragma once
// The command bodies, registered by name in the dispatcher's one table of
// bodies.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/business_data/service.hpp"
#include "commands/dispatcher.hpp"

namespace plivon::commands {

using BodyMap = std::map<std::string, Body, std::less<>>;

// Every body: those below and, for commands whose work is not built, the
// refusal that says so.
void register_bodies(BodyMap& bodies);

// Where the command table and the bodies disagree: "<name> has no body" for
// each command of the table without one, "<name> is no command" for each
// body the table does not name. Empty when every command has its body.
std::vector<std::string> body_mismatches(const BodyMap& bodies);

void register_app_mode_bodies(BodyMap& bodies);
void register_environment_bodies(BodyMap& bodies);
void register_printer_discovery_bodies(BodyMap& bodies);
void register_log_bodies(BodyMap& bodies);
void register_staff_list_bodies(BodyMap& bodies);
void register_reset_bodies(BodyMap& bodies);
void register_business_data_bodies(BodyMap& bodies);
// What the business-data area needs of the sync worker's code, taken from
// the sync layer itself.
business_data::SyncCalls business_data_sync_calls();

// The newest lines of the log file, oldest first: the last `max_bytes`
// (default 256 KiB), the partial first line replaced by a notice when the
// file is longer; "Log file is empty." when no line is left.
inline constexpr std::uint64_t kLogTailBytes = 262144;
inline constexpr std::string_view kLogTailNotice = "\u2026 (older log lines truncated)";
std::expected<std::vector<std::string>, std::string> read_log_tail(std::optional<std::uint64_t> max_bytes);
void register_barcode_scanner_bodies(BodyMap& bodies);
void register_bill_pull_bodies(BodyMap& bodies);
void register_bootstrap_bodies(BodyMap& bodies);

void register_backup_bodies(BodyMap& bodies);
void register_server_status_bodies(BodyMap& bodies);
void register_pairing_bodies(BodyMap& bodies);

// The success value of a body as JSON text.
std::string json_text(const nlohmann::json& value);

// The developer override code: four characters from PLIVON_DEV_OVERRIDE_CODE;
// no code matches when it is unset or not four characters long.
bool check_dev_override_code(std::string_view code);

}  // namespace plivon::commands
