#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/desktop_commands/bodies.hpp"
#include "platform/startup_status.hpp"

namespace plivon::desktop_commands {
namespace {

// A command whose work arrives with a later part of the program: it reads
// its arguments like any other and then says so.
void not_built(BodyMap& bodies, std::string_view name, std::string_view what) {
    bodies.emplace(std::string(name), [name = std::string(name), what = std::string(what)](Context&) -> BodyResult {
        return std::unexpected(Failure::text(not_available_text(name, what)));
    });
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void register_bodies(BodyMap& bodies) {
    bodies.emplace("get_startup_status",
                   [](Context& c) -> BodyResult { return platform::get_startup_status(c.shell); });
    register_app_mode_bodies(bodies);
    register_environment_bodies(bodies);

    constexpr std::string_view kLogs = "the log commands come with the device log";
    not_built(bodies, "get_log_path", kLogs);
    not_built(bodies, "read_log_file", kLogs);
    not_built(bodies, "share_log_file", kLogs);
    not_built(bodies, "log_warn", kLogs);
    not_built(bodies, "log_critical", kLogs);
    constexpr std::string_view kSync = "cloud sync is not built yet";
    not_built(bodies, "get_server_status", kSync);
    not_built(bodies, "trigger_sync", kSync);
    not_built(bodies, "get_sync_progress", kSync);
    not_built(bodies, "get_sync_entity_stats", kSync);
    not_built(bodies, "get_pending_sync_details", kSync);
    not_built(bodies, "clear_cloud_auth", kSync);
    not_built(bodies, "get_switch_drain_status", kSync);
    constexpr std::string_view kLegacy = "the legacy database check is not built yet";
    not_built(bodies, "detect_legacy_postgres", kLegacy);
    not_built(bodies, "migrate_from_postgres", kLegacy);
    constexpr std::string_view kBootstrap = "the cloud bootstrap and bill pull are not built yet";
    not_built(bodies, "bootstrap_from_cloud", kBootstrap);
    not_built(bodies, "get_bootstrap_progress", kBootstrap);
    not_built(bodies, "pull_bills_from_cloud_ipc", kBootstrap);
    constexpr std::string_view kPairing = "device pairing is not built yet";
    not_built(bodies, "get_device_auth_status", kPairing);
    not_built(bodies, "device_pair_start", kPairing);
    not_built(bodies, "device_pair_poll", kPairing);
    not_built(bodies, "device_pair_finish", kPairing);
    not_built(bodies, "get_device_install_id", kPairing);
    constexpr std::string_view kData = "the data commands are not built yet";
    not_built(bodies, "save_export_file", kData);
    not_built(bodies, "unsynced_export_path", kData);
    not_built(bodies, "clear_business_data", kData);
    not_built(bodies, "reset_database", kData);
    not_built(bodies, "reset_local_data", kData);
    not_built(bodies, "seed_demo_data", kData);
    not_built(bodies, "get_outlets_list", kData);
    not_built(bodies, "get_roles_list", kData);
    not_built(bodies, "get_staff_list", kData);
    constexpr std::string_view kBackups = "backups are not built yet";
    not_built(bodies, "list_backups", kBackups);
    not_built(bodies, "run_backup_now", kBackups);
    not_built(bodies, "get_backup_config", kBackups);
    not_built(bodies, "set_backup_config", kBackups);
    not_built(bodies, "pick_backup_file", kBackups);
    not_built(bodies, "pick_backup_folder", kBackups);
    not_built(bodies, "share_backup_file", kBackups);
    not_built(bodies, "restore_backup", kBackups);
    constexpr std::string_view kPeripherals = "the payment terminals and barcode scanners are not built yet";
    not_built(bodies, "process_terminal_payment", kPeripherals);
    not_built(bodies, "restart_barcode_listeners", kPeripherals);
    // The printer discovery commands are registered by the program, which
    // reaches the discovery code.
    constexpr std::string_view kDiscovery = "printer discovery is not registered";
    not_built(bodies, "discover_bluetooth_printers", kDiscovery);
    not_built(bodies, "discover_usb_printers", kDiscovery);
    not_built(bodies, "discover_network_printers", kDiscovery);
}

}  // namespace plivon::desktop_commands
