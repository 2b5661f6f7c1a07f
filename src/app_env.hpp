#pragma once
// Application environments: which cloud the program works against and
// where each environment keeps its data.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plivon {

enum class AppEnvironment : unsigned char { local = 0, staging = 1, production = 2 };

inline constexpr std::string_view kAppIdentifier = "com.drosket.plivon.server";

std::string_view env_name(AppEnvironment env);

// The built-in cloud API base URL of an environment (no trailing "/").
std::string_view builtin_cloud_api_url(AppEnvironment env);
// The built-in web-admin origin of an environment.
std::string_view builtin_admin_origin(AppEnvironment env);

// "local" and "staging" get a sub-folder of their own; production uses the
// folder itself.
std::filesystem::path env_scoped_path(const std::filesystem::path& folder, AppEnvironment env);

// The process-wide environment setting: an environment, or the text of a
// problem that forbids starting.
using AppEnvSetting = std::variant<AppEnvironment, std::string>;

// Fills the setting once; later calls leave it and return the first value.
AppEnvSetting set_app_env_setting(AppEnvSetting setting);
// The setting, when it was filled.
std::optional<AppEnvSetting> app_env_setting_value();
// The environment in force: production while the setting is unfilled or
// holds a problem text.
AppEnvironment current_app_env();

}  // namespace plivon

namespace plivon {
// The roaming application-data folder joined with the application
// identifier: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share. None when
// no such folder can be named.
std::optional<std::filesystem::path> app_data_folder();
}  // namespace plivon
