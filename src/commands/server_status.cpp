// The server status and sync screens of the window: the server's health, the
// progress of sync, the outbox, a sync now, dropping the cloud sign-in, and
// the check for a legacy PostgreSQL data folder (never migrated: the data
// comes back from the cloud instead).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "areas/sync_status/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "platform/app_env.hpp"
#include "platform/shell.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::commands {
namespace {

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BodyResult get_server_status(Context& c) { return dump(sync_status::server_status(*c.state)); }

BodyResult get_sync_progress(Context& c) { return dump(sync_status::sync_progress(*c.state)); }

BodyResult get_sync_entity_stats(Context& c) { return dump(sync_status::sync_entity_stats(*c.state)); }

BodyResult get_pending_sync_details(Context& c) {
    auto rows = sync_status::pending_sync_details(*c.state, c.args.optional_text("entityType"));
    if (!rows) return std::unexpected(Failure::text(rows.error()));
    return dump(*rows);
}

// Waits for room when eight runs are already asked for; never for the run.
BodyResult trigger_sync(Context& c) {
    if (!c.state->sync_trigger->send()) return std::unexpected(Failure::text("channel closed"));
    return std::string("null");
}

BodyResult clear_cloud_auth(Context& c) {
    if (auto deleted = runtime::cloud_state_delete(*c.state->pool, runtime::keys::kCloudAuthToken); !deleted) {
        return std::unexpected(Failure::text(deleted.error().text()));
    }
    c.state->set_cloud_token(std::nullopt);
    log::info(log::target::kRoot, "Cloud auth state cleared");
    return std::string("null");
}

BodyResult detect_legacy_postgres(Context& c) {
    const auto app_folder = c.shell.app_data_dir();
    if (!app_folder) return std::unexpected(Failure::text("The application data folder could not be resolved"));
    const std::filesystem::path folder = platform::env_data_dir(*app_folder, platform::current_app_env());
    std::error_code ec;
    const bool found = std::filesystem::exists(folder / "pgdata", ec) && !ec;
    return std::string(found ? "true" : "false");
}

BodyResult migrate_from_postgres(Context&) {
    return std::unexpected(Failure::text(
        "Automated migration is not available. Please use 'Fresh Start' to re-sync your data from the cloud."));
}

}  // namespace

void register_server_status_bodies(BodyMap& bodies) {
    bodies.emplace("get_server_status", get_server_status);
    bodies.emplace("trigger_sync", trigger_sync);
    bodies.emplace("get_sync_progress", get_sync_progress);
    bodies.emplace("get_sync_entity_stats", get_sync_entity_stats);
    bodies.emplace("get_pending_sync_details", get_pending_sync_details);
    bodies.emplace("clear_cloud_auth", clear_cloud_auth);
    bodies.emplace("detect_legacy_postgres", detect_legacy_postgres);
    bodies.emplace("migrate_from_postgres", migrate_from_postgres);
}

}  // namespace plivon::commands
