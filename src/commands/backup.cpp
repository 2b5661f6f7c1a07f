// The backup screen's commands: settings, a backup now, the list of backup
// files, the pickers and the restore.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/backups/records.hpp"
#include "areas/backups/service.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "json/writer.hpp"
#include "platform/shell.hpp"

namespace plivon::commands {
namespace {

BodyResult fail(const std::string& text) { return std::unexpected(Failure::text(text)); }

BodyResult get_backup_config(Context& c) { return json::to_json(backups::get_backup_config(*c.state)); }

BodyResult set_backup_config(Context& c) {
    backups::BackupConfigChange change;
    change.enabled = c.args.flag("enabled");
    change.folder = c.args.optional_text("folder");
    change.daily_retain = c.args.integer("dailyRetain");
    change.weekly_retain = c.args.integer("weeklyRetain");
    change.preferred_time = c.args.optional_text("preferredTime");
    if (auto stored = backups::set_backup_config(*c.state, change); !stored) return fail(stored.error());
    return std::string("null");
}

BodyResult run_backup_now(Context& c) {
    auto paths = backups::run_backup_now(*c.state, &c.stop);
    if (!paths) return fail(paths.error());
    return json_text(nlohmann::json::array({(*paths)[0], (*paths)[1]}));
}

BodyResult list_backups(Context& c) { return json::to_json(backups::list_backups(*c.state)); }

// The window's open dialog for a backup file, or its folder dialog: the
// chosen path as text (what cannot be shown as UTF-8 replaced), null for a
// cancelled dialog or a choice that is not a local path. Nothing is stored.
// Headless there is no dialog to show, which is a dialog nobody chose from.
BodyResult pick_backup(Context& c, platform::FileDialogSpec::Kind kind) {
    auto host = c.shell.window_host();
    if (!host) return std::string("null");
    const bool open = kind == platform::FileDialogSpec::Kind::open_file;
    const platform::FileDialogSpec spec{.kind = kind,
                                        .suggested_name = {},
                                        .filter_name = open ? "Plivon Backup" : "",
                                        .filter_extension = open ? "db" : ""};
    auto choice = host->choose_file(spec);
    if (!choice) return fail(choice.error());
    if (choice->kind != platform::FileChoice::Kind::chosen) return std::string("null");
    return json_text(nlohmann::json(choice->path.string()));
}

BodyResult pick_backup_file(Context& c) { return pick_backup(c, platform::FileDialogSpec::Kind::open_file); }
BodyResult pick_backup_folder(Context& c) { return pick_backup(c, platform::FileDialogSpec::Kind::pick_folder); }

BodyResult share_backup_file(Context&) { return fail("Sharing is not supported on this platform."); }

BodyResult restore_backup(Context& c) {
    backups::RestoreRequest request;
    request.path = c.args.text("path");
    request.source = c.args.optional_text("source");
    request.confirm_bill_numbers = c.args.optional_flag("confirmBillNumbers").value_or(false);
    request.stop = &c.stop;
    if (auto restored = backups::restore_backup(*c.state, request); !restored) {
        return std::unexpected(Failure{backups::restore_error_json(restored.error())});
    }
    // A stop that came while the swap finished ends the program on the
    // restored database; it does not start again.
    if (!c.stop.stop_requested()) c.shell.request_restart("the command restore_backup");
    return std::string(kNoReply);
}

}  // namespace

void register_backup_bodies(BodyMap& bodies) {
    bodies.emplace("get_backup_config", get_backup_config);
    bodies.emplace("set_backup_config", set_backup_config);
    bodies.emplace("run_backup_now", run_backup_now);
    bodies.emplace("list_backups", list_backups);
    bodies.emplace("pick_backup_file", pick_backup_file);
    bodies.emplace("pick_backup_folder", pick_backup_folder);
    bodies.emplace("share_backup_file", share_backup_file);
    bodies.emplace("restore_backup", restore_backup);
}

}  // namespace plivon::commands
