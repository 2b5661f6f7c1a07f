/*
 * Fills the dispatcher's map from command name to body. register_bodies adds the start-up status
 * body, calls the register functions of the other groups, and last walks a table of unavailable
 * commands, giving each a body that returns its reason as a failure. json_text turns a JSON value
 * into the text a body returns on success.
 */
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/desktop_commands/bodies.hpp"
#include "areas/desktop_commands/dispatcher.hpp"
#include "platform/startup_status.hpp"

namespace plivon::desktop_commands {
namespace {

// A command whose work arrives with a later part of the program: it reads
// its arguments like any other and then says so.
void not_built(BodyMap& bodies, std::string_view name, std::string_view what) {
    // The closure owns copies of both texts, so the body stays valid however long the map keeps
    // it, whatever the views pointed at.
    bodies.emplace(std::string(name), [name = std::string(name), what = std::string(what)](Context&) -> BodyResult {
        return std::unexpected(Failure::text(not_available_text(name, what)));
    });
}

// Commands whose work arrives with a later part of the program, and why
// they are not available yet: one row each.
constexpr std::string_view kSync = "cloud sync is not built yet";
constexpr std::string_view kLegacy = "the legacy database check is not built yet";
constexpr std::string_view kBootstrap = "the cloud bootstrap and bill pull are not built yet";
constexpr std::string_view kPairing = "device pairing is not built yet";
constexpr std::string_view kData = "the data commands are not built yet";
constexpr std::string_view kPeripherals = "the payment terminals are not built yet";

struct NotBuilt {
    std::string_view name;
    std::string_view why;
};
// Moving a command out of this table takes a real body registered under the same name; a name in
// neither place has no entry in the map.
constexpr auto kNotBuilt = std::to_array<NotBuilt>({
    {"get_server_status", kSync},
    {"trigger_sync", kSync},
    {"get_sync_progress", kSync},
    {"get_sync_entity_stats", kSync},
    {"get_pending_sync_details", kSync},
    {"clear_cloud_auth", kSync},
    {"get_switch_drain_status", kSync},
    {"detect_legacy_postgres", kLegacy},
    {"migrate_from_postgres", kLegacy},
    {"bootstrap_from_cloud", kBootstrap},
    {"get_bootstrap_progress", kBootstrap},
    {"get_device_auth_status", kPairing},
    {"device_pair_start", kPairing},
    {"device_pair_poll", kPairing},
    {"device_pair_finish", kPairing},
    {"get_device_install_id", kPairing},
    {"save_export_file", kData},
    {"unsynced_export_path", kData},
    {"clear_business_data", kData},
    {"seed_demo_data", kData},
    {"process_terminal_payment", kPeripherals},
});

}  // namespace

std::string json_text(const nlohmann::json& value) {
    // Indent -1 gives compact one-line text. The replace handler writes U+FFFD for bytes that are
    // not valid UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void register_bodies(BodyMap& bodies) {
    bodies.emplace("get_startup_status",
                   [](Context& c) -> BodyResult { return platform::get_startup_status(c.shell); });
    register_app_mode_bodies(bodies);
    register_environment_bodies(bodies);
    register_printer_discovery_bodies(bodies);
    register_log_bodies(bodies);
    register_staff_list_bodies(bodies);
    register_reset_bodies(bodies);
    register_barcode_scanner_bodies(bodies);
    register_backup_bodies(bodies);
    register_bill_pull_bodies(bodies);

    // This loop stays last: emplace on a map keeps the entry already there, so a name that also
    // has a real body above keeps that body.
    for (const auto& [name, why] : kNotBuilt) not_built(bodies, name, why);
}

}  // namespace plivon::desktop_commands
