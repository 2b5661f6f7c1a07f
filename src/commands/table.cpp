// The command table: every command of the desktop window with the keys and
// kinds of its wire arguments, what the shell hands it and where it runs.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace plivon::commands {
namespace {

using K = ArgKind;
// Both kinds of run appear in the table, but no inline row takes the server state: each row marked
// S runs as a task.
constexpr Runs kInline = Runs::inline_call;
constexpr Runs kTask = Runs::task;

// Commands without arguments share this empty array, which reaches cmd as a span of length zero,
// so a loop over the arguments does nothing.
constexpr std::array<ArgSpec, 0> kNone{};
// These arrays stand at namespace scope because cmd receives a span, which points at the elements
// without owning them; an array local to a function would leave such a span dangling. The strings
// are the wire keys, so renaming one here changes what the sender must supply.
constexpr std::array kSetAppMode{ArgSpec{"mode", K::text}, ArgSpec{"code", K::optional_text}};
constexpr std::array kCode{ArgSpec{"code", K::text}};
constexpr std::array kUrl{ArgSpec{"url", K::optional_text}};
constexpr std::array kMaxBytes{ArgSpec{"maxBytes", K::optional_count}};
constexpr std::array kMessage{ArgSpec{"message", K::text}};
constexpr std::array kEntityType{ArgSpec{"entityType", K::optional_text}};
constexpr std::array kBootstrap{ArgSpec{"params", K::optional_record}};
constexpr std::array kPullBills{ArgSpec{"fromDate", K::text}, ArgSpec{"toDate", K::text}, ArgSpec{"outletId", K::text},
                                ArgSpec{"businessId", K::text}, ArgSpec{"operatorToken", K::optional_text}};
constexpr std::array kPairStart{ArgSpec{"workspaceId", K::optional_text}, ArgSpec{"deviceName", K::optional_text},
                                ArgSpec{"legacyInstallId", K::optional_text}};
constexpr std::array kPairFinish{ArgSpec{"businessId", K::text}, ArgSpec{"outletId", K::text}};
constexpr std::array kLegacyId{ArgSpec{"legacyId", K::optional_text}};
constexpr std::array kSaveExport{ArgSpec{"filename", K::text}, ArgSpec{"content", K::text}};
constexpr std::array kClearBusiness{ArgSpec{"allowUnsynced", K::optional_flag}, ArgSpec{"exportPath", K::optional_text},
                                    ArgSpec{"confirmedCount", K::optional_count}};
constexpr std::array kToken{ArgSpec{"token", K::text}};
constexpr std::array kBackupConfig{ArgSpec{"enabled", K::flag}, ArgSpec{"folder", K::optional_text},
                                   ArgSpec{"dailyRetain", K::integer}, ArgSpec{"weeklyRetain", K::integer},
                                   ArgSpec{"preferredTime", K::optional_text}};
constexpr std::array kPath{ArgSpec{"path", K::text}};
// Only the path is of a required kind. The other three are optional, so the code that carries out
// the restore has to handle each being absent.
constexpr std::array kRestore{ArgSpec{"path", K::text}, ArgSpec{"source", K::optional_text},
                              ArgSpec{"publicId", K::optional_integer},
                              ArgSpec{"confirmBillNumbers", K::optional_flag}};
constexpr std::array kSwitchEnv{ArgSpec{"target", K::text}, ArgSpec{"webStorage", K::text_map}};
constexpr std::array kWebStorage{ArgSpec{"webStorage", K::text_map}};
constexpr std::array kPayment{ArgSpec{"provider", K::text}, ArgSpec{"config", K::json_value},
                              ArgSpec{"amount", K::number}, ArgSpec{"billId", K::text}};

// Builds one row of the table. state and handle are neighbouring bools, so swapping them compiles
// without complaint and changes what the command is handed. args_before_state defaults to false;
// only the outlet, role and staff list rows set it.
constexpr CommandSpec cmd(std::string_view name, std::span<const ArgSpec> args, bool state, bool handle, Runs runs,
                          bool args_before_state = false) {
    return CommandSpec{name, args, state, handle, runs, args_before_state};
}

// S and H are both plain true, so position decides the meaning, not the letter: an H written in
// the third place of a row would ask for the state. O fills either place.
constexpr bool S = true;   // receives the server state
constexpr bool H = true;   // receives the application handle
constexpr bool O = false;  // does not

// The array's length is deduced from the rows, so adding a command needs no count to change. Names
// must stay unique, since find_command stops at the first match and a later row with the same name
// would never be found. For example, restore_backup has S and H, so it takes both the server state
// and the handle, while list_backups has S and O and takes the state alone.
const std::array kTable{
    cmd("get_startup_status", kNone, O, O, kInline),
    cmd("get_app_mode", kNone, S, O, kTask),
    cmd("set_app_mode", kSetAppMode, S, O, kTask),
    cmd("verify_dev_code", kCode, O, O, kInline),
    cmd("open_admin_panel", kUrl, O, H, kTask),
    cmd("get_log_path", kNone, O, O, kInline),
    cmd("read_log_file", kMaxBytes, O, O, kInline),
    cmd("share_log_file", kNone, O, H, kTask),
    cmd("log_warn", kMessage, O, O, kTask),
    cmd("log_critical", kMessage, O, O, kTask),
    cmd("get_server_status", kNone, S, O, kTask),
    cmd("trigger_sync", kNone, S, O, kTask),
    cmd("get_sync_progress", kNone, S, O, kTask),
    cmd("get_sync_entity_stats", kNone, S, O, kTask),
    cmd("get_pending_sync_details", kEntityType, S, O, kTask),
    cmd("clear_cloud_auth", kNone, S, O, kTask),
    cmd("detect_legacy_postgres", kNone, O, H, kTask),
    cmd("migrate_from_postgres", kNone, O, H, kTask),
    cmd("bootstrap_from_cloud", kBootstrap, S, O, kTask),
    cmd("get_bootstrap_progress", kNone, S, O, kTask),
    cmd("pull_bills_from_cloud_ipc", kPullBills, S, O, kTask),
    cmd("get_device_auth_status", kNone, S, O, kTask),
    cmd("device_pair_start", kPairStart, S, O, kTask),
    cmd("device_pair_poll", kNone, S, O, kTask),
    cmd("device_pair_finish", kPairFinish, S, O, kTask),
    cmd("get_device_install_id", kLegacyId, S, O, kTask),
    cmd("save_export_file", kSaveExport, O, H, kTask),
    cmd("get_battery_status", kNone, O, H, kTask),
    cmd("unsynced_export_path", kNone, S, O, kTask),
    cmd("clear_business_data", kClearBusiness, S, O, kTask),
    cmd("get_switch_drain_status", kNone, S, O, kTask),
    cmd("reset_database", kNone, S, H, kTask),
    cmd("reset_local_data", kNone, O, H, kTask),
    cmd("seed_demo_data", kNone, S, O, kTask),
    cmd("get_outlets_list", kToken, S, O, kTask, true),
    cmd("get_roles_list", kToken, S, O, kTask, true),
    cmd("get_staff_list", kToken, S, O, kTask, true),
    cmd("list_backups", kNone, S, O, kTask),
    cmd("run_backup_now", kNone, S, O, kTask),
    cmd("get_backup_config", kNone, S, O, kTask),
    cmd("set_backup_config", kBackupConfig, S, O, kTask),
    cmd("pick_backup_file", kNone, O, H, kTask),
    cmd("pick_backup_folder", kNone, O, H, kTask),
    cmd("share_backup_file", kPath, O, H, kTask),
    cmd("restore_backup", kRestore, S, H, kTask),
    cmd("get_app_env", kNone, O, H, kInline),
    cmd("switch_app_env", kSwitchEnv, O, H, kTask),
    cmd("get_env_switch_status", kNone, O, H, kTask),
    cmd("swap_web_storage_for_env", kWebStorage, O, H, kTask),
    cmd("confirm_web_storage_swap_for_env", kNone, O, H, kTask),
    cmd("relaunch_app", kNone, O, H, kTask),
    cmd("process_terminal_payment", kPayment, O, O, kTask),
    cmd("restart_barcode_listeners", kNone, S, O, kTask),
    cmd("discover_bluetooth_printers", kNone, O, O, kTask),
    cmd("discover_usb_printers", kNone, O, O, kTask),
    cmd("discover_network_printers", kNone, O, O, kTask),
};

}  // namespace

// The span views kTable itself, which lives as long as the program, so callers may keep it. Rows
// come in the order written above.
std::span<const CommandSpec> command_table() { return kTable; }

// Scans the rows from the top and returns a pointer into kTable, which stays valid and must not be
// deleted. An unknown or empty name gives null, so callers must test the result.
const CommandSpec* find_command(std::string_view name) {
    // Whole, exact, case-sensitive: no aliases, no folding, no trimming.
    const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const CommandSpec& c) { return c.name == name; });
    return it == kTable.end() ? nullptr : &*it;
}

}  // namespace plivon::commands
