/*
 * Maps each environment to its name, its built-in URLs and its data folder, and keeps the one
 * process-wide setting that says which environment is in force. The mapping functions depend only
 * on their arguments, while the setting is shared state, read and written under one mutex and
 * handed out by copy. An unfilled setting reads as production, so set_app_env_setting has to run
 * before the first reader that needs another environment.
 */
#include "app_env.hpp"

#include <cstdlib>
#include <mutex>

namespace plivon {
namespace {

std::mutex g_setting_mutex;
std::optional<AppEnvSetting> g_setting;

}  // namespace

std::string_view env_name(AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return "local";
        case AppEnvironment::staging: return "staging";
        case AppEnvironment::production: return "production";
    }
    return "production";
}

std::string_view builtin_cloud_api_url(AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return PLIVON_CLOUD_URL_LOCAL;
        case AppEnvironment::staging: return PLIVON_CLOUD_URL_STAGING;
        case AppEnvironment::production: return PLIVON_CLOUD_URL_PRODUCTION;
    }
    return PLIVON_CLOUD_URL_PRODUCTION;
}

std::string_view builtin_admin_origin(AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return PLIVON_ADMIN_ORIGIN_LOCAL;
        case AppEnvironment::staging: return PLIVON_ADMIN_ORIGIN_STAGING;
        case AppEnvironment::production: return PLIVON_ADMIN_ORIGIN_PRODUCTION;
    }
    return PLIVON_ADMIN_ORIGIN_PRODUCTION;
}

std::filesystem::path env_scoped_path(const std::filesystem::path& folder, AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return folder / "local";
        case AppEnvironment::staging: return folder / "staging";
        case AppEnvironment::production: return folder;
    }
    return folder;
}

AppEnvSetting set_app_env_setting(AppEnvSetting setting) {
    std::lock_guard lock(g_setting_mutex);
    // The first write wins: after staging was set, a call with local changes nothing and returns
    // staging, so callers go by the returned value.
    if (!g_setting) g_setting = std::move(setting);
    return *g_setting;
}

std::optional<AppEnvSetting> app_env_setting_value() {
    std::lock_guard lock(g_setting_mutex);
    return g_setting;
}

AppEnvironment current_app_env() {
    std::lock_guard lock(g_setting_mutex);
    if (g_setting) {
        // A problem text fails this test and falls through to production; code that must refuse to
        // start has to look at app_env_setting_value instead.
        if (const auto* env = std::get_if<AppEnvironment>(&*g_setting)) return *env;
    }
    return AppEnvironment::production;
}

}  // namespace plivon

namespace plivon {
std::optional<std::filesystem::path> app_data_folder() {
    std::filesystem::path base;
    // A variable that is set but empty counts as unset and the next one is tried; an empty base
    // would give a path relative to the working directory.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
        base = appdata;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return base / std::string(kAppIdentifier);
}
}  // namespace plivon
