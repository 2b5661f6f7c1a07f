/*
 * Decides which environment the process runs in and derives the cloud URL, admin origin and data
 * folder from it. app_env_setting reads the variable and the override file, resolve_app_env picks
 * between them, and the outcome, an environment or an error text, is kept in g_setting for the
 * life of the process. A later write_env_override therefore changes only what the next start
 * reads. Production is the default: it is stored as the absence of a file and uses the data folder
 * itself. The URL functions go the other way, from a cloud URL back to its environment.
 */
#include "platform/app_env.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/url/parse.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"

namespace plivon::platform {
namespace {

constexpr std::string_view kEnvOverrideFile = "env_override";
constexpr std::string_view kLastEnvFile = "last_env";

// Guards g_setting, which is filled once and then never replaced; both functions that write it do
// so only while it is empty.
std::mutex g_setting_mutex;
std::optional<AppEnvSetting> g_setting;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whitespace goes first, then the slashes, so text ending in "/ " loses both.
std::string trim_trailing_slashes(std::string_view s) {
    std::string out(base::trim_ascii(s));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Reads a whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file leaves ec clear and gives an empty optional. Other failures, such as a denied
    // folder, must stay errors, because callers take "no file" to mean production.
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::unexpected(ec.message());
        return std::optional<std::string>{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> write_record(const std::filesystem::path& app_folder, std::string_view file,
                                              AppEnvironment env) {
    const auto path = app_folder / file;
    std::error_code ec;
    // Production is recorded by deleting the file, and deleting one that is not there counts as
    // success. The readers rely on this: no file reads back as production.
    if (env == AppEnvironment::production) {
        std::filesystem::remove(path, ec);
        if (ec) return std::unexpected("Could not save " + std::string(file) + " (" + ec.message() + ")");
        return {};
    }
    std::filesystem::create_directories(app_folder, ec);
    if (ec) return std::unexpected("Could not save " + std::string(file) + " (" + ec.message() + ")");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << env_name(env);
    // Closing before the check flushes the buffer, so a write that fails only at that point, for
    // example on a full disk, is still reported.
    out.close();
    if (!out) return std::unexpected("Could not save " + std::string(file) + " (" + std::strerror(errno) + ")");
    return {};
}

}  // namespace

std::string_view env_name(AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return "local";
        case AppEnvironment::staging: return "staging";
        case AppEnvironment::production: return "production";
    }
    // Reached only by a value outside the enumerators; like the other switches here, it falls back
    // to production.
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

// Local is left out, so resolve_app_env refuses a stored "local" in release builds. The order is
// also the order of offered_choices.
std::vector<AppEnvironment> offered_environments() { return {AppEnvironment::production, AppEnvironment::staging}; }

// The local and staging folders lie inside the production folder, so deleting or copying that
// folder as a whole takes their data along.
std::filesystem::path env_scoped_path(const std::filesystem::path& folder, AppEnvironment env) {
    switch (env) {
        case AppEnvironment::local: return folder / "local";
        case AppEnvironment::staging: return folder / "staging";
        case AppEnvironment::production: return folder;
    }
    return folder;
}

std::optional<std::filesystem::path> app_data_folder() {
    std::filesystem::path base;
    // A variable that is set but empty is treated as unset and the next one is tried.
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

// Absent and blank differ: no text means production, while text that is blank after trimming
// matches no name and is an error. Case and outer whitespace do not matter, so " Prod " is
// production.
std::expected<AppEnvironment, std::string> parse_app_env(std::optional<std::string_view> text) {
    if (!text) return AppEnvironment::production;
    const std::string name = lower_ascii(base::trim_ascii(*text));
    if (name == "local") return AppEnvironment::local;
    if (name == "staging") return AppEnvironment::staging;
    if (name == "prod" || name == "production") return AppEnvironment::production;
    return std::unexpected("PLIVON_ENV=" + base::debug_quoted(*text) +
                           " is not one of local, staging, production — refusing to start rather than guessing. Unset "
                           "it to use production.");
}

std::expected<std::optional<std::string>, std::string> read_env_override_var() {
    const char* value = std::getenv("PLIVON_ENV");
    if (!value) return std::optional<std::string>{};
    std::string text(value);
    if (!base::is_valid_utf8(text)) {
        return std::unexpected(
            std::string("PLIVON_ENV is set but unreadable (environment variable was not valid unicode)"));
    }
    return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<std::string>, std::string> read_env_override(const std::filesystem::path& app_folder) {
    auto text = read_text_file(app_folder / kEnvOverrideFile);
    if (!text) return std::unexpected(std::string(kEnvOverrideFile) + " is unreadable (" + text.error() + ")");
    if (!*text) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(base::trim_ascii(**text)));
}

// With variable "staging" and stored "production", a release build warns about the variable and
// returns production, while other builds return staging. `fallback` has a say only outside release
// builds, when neither of the others is present.
std::expected<AppEnvironment, std::string> resolve_app_env(bool release, const std::optional<std::string>& variable,
                                                           const std::optional<std::string>& stored,
                                                           const std::optional<std::string>& fallback) {
    if (release) {
        if (variable) {
            log::warn(log::kRootTarget, "PLIVON_ENV={} ignored: release builds use the environment chosen in the app",
                      base::debug_quoted(*variable));
        }
        auto env = parse_app_env(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
        if (!env) return env;
        const auto offered = offered_environments();
        if (std::find(offered.begin(), offered.end(), *env) == offered.end()) {
            return std::unexpected(std::string(kEnvOverrideFile) + " asks for " + std::string(env_name(*env)) +
                                   ", which release builds do not offer.");
        }
        return env;
    }
    // The first source present decides alone: an unknown name in the variable is an error and does
    // not fall through to the stored choice.
    const std::optional<std::string>& first = variable ? variable : (stored ? stored : fallback);
    return parse_app_env(first ? std::optional<std::string_view>(*first) : std::nullopt);
}

// The lock is held while the value is computed, so threads arriving together share one read. For
// that reason nothing inside compute may call current_app_env or another function that takes this
// mutex; it is not recursive and would deadlock. `app_folder` matters only in the call that fills
// the setting.
AppEnvSetting app_env_setting(const std::optional<std::filesystem::path>& app_folder) {
    std::lock_guard lock(g_setting_mutex);
    if (g_setting) return *g_setting;
    auto compute = [&]() -> AppEnvSetting {
        auto variable = read_env_override_var();
        if (!variable) return variable.error();
        std::optional<std::string> stored;
        if (app_folder) {
            auto read = read_env_override(*app_folder);
            if (!read) return read.error();
            stored = *read;
        }
        auto env = resolve_app_env(kReleaseBuild, *variable, stored, std::nullopt);
        if (!env) return env.error();
        return *env;
    };
    // An error text is kept just like an environment, so later calls return the same error without
    // reading again.
    g_setting = compute();
    return *g_setting;
}

// The first setting wins. If one is already there the argument is dropped, so callers should go on
// with the returned value and not with what they passed.
AppEnvSetting set_app_env_setting(AppEnvSetting setting) {
    std::lock_guard lock(g_setting_mutex);
    if (!g_setting) g_setting = std::move(setting);
    return *g_setting;
}

std::optional<AppEnvSetting> app_env_setting_value() {
    std::lock_guard lock(g_setting_mutex);
    return g_setting;
}

// Reports production both before the setting exists and when it holds an error. Code that must
// tell these cases apart needs app_env_setting_value.
AppEnvironment current_app_env() {
    std::lock_guard lock(g_setting_mutex);
    if (g_setting) {
        if (const auto* env = std::get_if<AppEnvironment>(&*g_setting)) return *env;
    }
    return AppEnvironment::production;
}

// Call this after the setting has been resolved; before that, current_app_env answers production
// and the path is that of production.
std::expected<std::filesystem::path, std::string> active_data_dir() {
    auto folder = app_data_folder();
    if (!folder) return std::unexpected(std::string("unknown path: no application data folder"));
    return env_data_dir(*folder, current_app_env());
}

// No file means production, matching how write_last_env records it. An empty result means the
// record could not be read or names no known environment.
std::optional<AppEnvironment> read_last_env(const std::filesystem::path& app_folder) {
    auto text = read_text_file(app_folder / kLastEnvFile);
    if (!text) return std::nullopt;
    if (!*text) return AppEnvironment::production;
    auto env = parse_app_env(**text);
    if (!env) return std::nullopt;
    return *env;
}

std::expected<void, std::string> write_last_env(const std::filesystem::path& app_folder, AppEnvironment env) {
    return write_record(app_folder, kLastEnvFile, env);
}

std::expected<void, std::string> write_env_override(const std::filesystem::path& app_folder, AppEnvironment env) {
    return write_record(app_folder, kEnvOverrideFile, env);
}

// Only the argument is trimmed, so a built-in URL must itself be defined without a trailing slash
// to match. The comparison is exact, including case.
std::optional<AppEnvironment> app_env_from_cloud_url(std::string_view url) {
    const std::string trimmed = trim_trailing_slashes(url);
    for (AppEnvironment env : {AppEnvironment::local, AppEnvironment::staging, AppEnvironment::production}) {
        if (trimmed == builtin_cloud_api_url(env)) return env;
    }
    return std::nullopt;
}

// The URL outweighs `env`: the built-in staging URL gives the staging origin even when `env` is
// production. Next, a loopback host on any port gives the local origin, and `env` decides only for
// the remaining URLs, including those that do not parse.
std::string admin_origin_for_env(std::string_view url, AppEnvironment env) {
    if (auto known = app_env_from_cloud_url(url)) return std::string(builtin_admin_origin(*known));
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (parsed && parsed->has_authority()) {
        const std::string host(parsed->host());
        // An IPv6 host is written in brackets inside a URL, hence the bracketed form beside the
        // bare one.
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1")
            return std::string(builtin_admin_origin(AppEnvironment::local));
    }
    return std::string(builtin_admin_origin(env));
}

EnvChoice env_admin_link(std::string_view url, AppEnvironment env) {
    return EnvChoice{std::string(env_name(env)), std::string(url), admin_origin_for_env(url, env)};
}

std::vector<EnvChoice> offered_choices() {
    std::vector<EnvChoice> out;
    for (AppEnvironment env : offered_environments()) out.push_back(env_admin_link(builtin_cloud_api_url(env), env));
    return out;
}

}  // namespace plivon::platform
