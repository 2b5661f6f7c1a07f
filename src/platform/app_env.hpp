#pragma once
// Application environments: which cloud the program works against and
// where each environment keeps its data. Exactly one environment is in force
// for the life of a process; a switch records the new choice and restarts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::platform {

enum class AppEnvironment : unsigned char { local = 0, staging = 1, production = 2 };

inline constexpr std::string_view kAppIdentifier = "com.drosket.plivon.server";

// Release builds honour only the choice made in the app; development builds
// also read PLIVON_ENV.
#ifdef PLIVON_DEV_BUILD
inline constexpr bool kReleaseBuild = false;
#else
inline constexpr bool kReleaseBuild = true;
#endif

std::string_view env_name(AppEnvironment env);

// The built-in cloud API base URL of an environment (no trailing "/").
std::string_view builtin_cloud_api_url(AppEnvironment env);
// The built-in web-admin origin of an environment.
std::string_view builtin_admin_origin(AppEnvironment env);

// The environments a release build offers, in order: production, staging.
std::vector<AppEnvironment> offered_environments();

// "local" and "staging" get a sub-folder of their own; production uses the
// folder itself.
std::filesystem::path env_scoped_path(const std::filesystem::path& folder, AppEnvironment env);
inline std::filesystem::path env_data_dir(const std::filesystem::path& app_folder, AppEnvironment env) {
    return env_scoped_path(app_folder, env);
}

// The roaming application-data folder joined with the application
// identifier: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share. None when
// no such folder can be named.
std::optional<std::filesystem::path> app_data_folder();

// A name of an environment: trimmed, ASCII case ignored; none is
// production. Anything else gives the refusal text.
std::expected<AppEnvironment, std::string> parse_app_env(std::optional<std::string_view> text);

// PLIVON_ENV: none when unset, its value untrimmed, or the problem text when
// it is not valid UTF-8.
std::expected<std::optional<std::string>, std::string> read_env_override_var();
// The trimmed text of `env_override` in the application data folder; none
// when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_env_override(const std::filesystem::path& app_folder);

// The environment in force from the build flavour, the variable, the stored
// choice and a fallback, or the problem text that forbids starting.
std::expected<AppEnvironment, std::string> resolve_app_env(bool release, const std::optional<std::string>& variable,
                                                           const std::optional<std::string>& stored,
                                                           const std::optional<std::string>& fallback);

// The process-wide environment setting: an environment, or the text of a
// problem that forbids starting.
using AppEnvSetting = std::variant<AppEnvironment, std::string>;

// Computes the setting on the first call (later calls return the first
// value and ignore their argument).
AppEnvSetting app_env_setting(const std::optional<std::filesystem::path>& app_folder);
// Fills the setting with a known value, if it is not filled yet (tests and
// callers that already resolved it).
AppEnvSetting set_app_env_setting(AppEnvSetting setting);
std::optional<AppEnvSetting> app_env_setting_value();
// The environment in force: production while the setting is unfilled or
// holds a problem text.
AppEnvironment current_app_env();

// The data folder of the environment in force.
std::expected<std::filesystem::path, std::string> active_data_dir();

// `last_env`: the environment whose web storage the window holds; a missing
// file is production, anything unreadable is none.
std::optional<AppEnvironment> read_last_env(const std::filesystem::path& app_folder);
// Production removes the file; local and staging write the name.
std::expected<void, std::string> write_last_env(const std::filesystem::path& app_folder, AppEnvironment env);
std::expected<void, std::string> write_env_override(const std::filesystem::path& app_folder, AppEnvironment env);

// The environment whose built-in cloud URL this is (trailing "/" ignored).
std::optional<AppEnvironment> app_env_from_cloud_url(std::string_view url);
// The web-admin origin that belongs to a cloud address.
std::string admin_origin_for_env(std::string_view url, AppEnvironment env);

// One environment with its cloud endpoints; its JSON keys are camel case.
struct EnvChoice {
    std::string env;
    std::string cloudApiUrl;
    std::string cloudAdminUrl;
};
BOOST_DESCRIBE_STRUCT(EnvChoice, (), (env, cloudApiUrl, cloudAdminUrl))

EnvChoice env_admin_link(std::string_view url, AppEnvironment env);
std::vector<EnvChoice> offered_choices();

}  // namespace plivon::platform
