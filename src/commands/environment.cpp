// The environment commands (which cloud the till works against, and the
// switch with its web storage carried across the restart), the relaunch and
// the battery.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/records.hpp"
#include "commands/store.hpp"
#include "json/writer.hpp"
#include "platform/app_env.hpp"
#include "platform/env_switch.hpp"
#include "platform/power.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"

namespace plivon::commands {
namespace {

constexpr std::string_view kRestartTarget = log::target::kAppRestart;

BodyResult fail(const std::string& text) { return std::unexpected(Failure::text(text)); }

std::expected<std::filesystem::path, std::string> app_folder(platform::Shell& shell) {
    auto folder = shell.app_data_dir();
    if (!folder) return std::unexpected(std::string("The application data folder could not be resolved"));
    return *folder;
}

// The refusal of a switch now, from the database of the running server.
std::optional<std::string> env_switch_refusal(platform::Shell& shell) {
    auto variable = platform::read_env_override_var();
    const bool variable_set = variable && variable->has_value();
    std::optional<platform::SwitchCheckState> check;
    if (auto state = shell.state<runtime::AppState>(); state && state->pool) {
        auto mode = store::stored_app_mode(*state->pool);
        auto pending = mode ? store::count_pending_sync(*state->pool) : std::unexpected(mode.error());
        if (mode && pending) check = platform::SwitchCheckState{*mode, *pending};
    }
    return platform::switch_refusal(platform::kReleaseBuild, variable_set, check, platform::current_app_env());
}

BodyResult get_app_env(Context& c) {
    const platform::AppEnvironment env = platform::current_app_env();
    std::string url(platform::builtin_cloud_api_url(env));
    if (auto state = c.shell.state<runtime::AppState>()) url = state->cloud_api_url;
    return json::to_json(platform::env_admin_link(url, env));
}

BodyResult get_env_switch_status(Context& c) {
    EnvSwitchStatus status{std::string(platform::env_name(platform::current_app_env())), platform::offered_choices(),
                           env_switch_refusal(c.shell)};
    return json::to_json(status);
}

BodyResult switch_app_env(Context& c) {
    auto target = platform::parse_app_env(c.args.text("target"));
    if (!target) return fail(target.error());
    const auto offered = platform::offered_environments();
    if (std::find(offered.begin(), offered.end(), *target) == offered.end()) {
        return fail(std::string(platform::env_name(*target)) + " is not offered in this build.");
    }
    const platform::AppEnvironment current = platform::current_app_env();
    if (*target == current) return fail("Already running against " + std::string(platform::env_name(*target)) + ".");
    if (auto refusal = env_switch_refusal(c.shell)) return fail(*refusal);
    auto folder = app_folder(c.shell);
    if (!folder) return fail(folder.error());
    const std::filesystem::path leaving = platform::env_data_dir(*folder, current);
    if (auto saved = platform::save_web_storage(*folder, leaving, c.args.text_map("webStorage")); !saved) {
        return fail(saved.error());
    }
    if (auto written = platform::write_env_override(*folder, *target); !written) {
        platform::undo_web_storage_save(*folder, leaving);
        return fail(written.error());
    }
    log::warn(log::kRootTarget, "Environment switched from {} to {} in the app; relaunching",
              platform::env_name(current), platform::env_name(*target));
    c.shell.request_restart("the command switch_app_env");
    return std::string(kNoReply);
}

BodyResult swap_web_storage_for_env(Context& c) {
    auto folder = app_folder(c.shell);
    if (!folder) return fail(folder.error());
    auto restore = platform::web_storage_to_restore(*folder, platform::current_app_env());
    if (!restore) return fail(restore.error());
    if (!*restore) return std::string("null");
    return platform::web_storage_json(**restore);
}

BodyResult confirm_web_storage_swap_for_env(Context& c) {
    auto folder = app_folder(c.shell);
    if (!folder) return fail(folder.error());
    if (auto done = platform::confirm_web_storage_restore(*folder, platform::current_app_env()); !done) {
        return fail(done.error());
    }
    return std::string("null");
}

BodyResult relaunch_app(Context& c) {
    log::warn(kRestartTarget, "Relaunch requested by the page");
    c.shell.request_restart("the command relaunch_app");
    return std::string(kNoReply);
}

BodyResult get_battery_status(Context&) {
    const platform::PowerStatus power = platform::read_power_status();
    return json::to_json(BatteryStatus{power.has_battery, power.level, power.has_battery && power.on_mains});
}

}  // namespace

void register_environment_bodies(BodyMap& bodies) {
    bodies.emplace("get_app_env", get_app_env);
    bodies.emplace("get_env_switch_status", get_env_switch_status);
    bodies.emplace("switch_app_env", switch_app_env);
    bodies.emplace("swap_web_storage_for_env", swap_web_storage_for_env);
    bodies.emplace("confirm_web_storage_swap_for_env", confirm_web_storage_swap_for_env);
    bodies.emplace("relaunch_app", relaunch_app);
    bodies.emplace("get_battery_status", get_battery_status);
}

}  // namespace plivon::commands
