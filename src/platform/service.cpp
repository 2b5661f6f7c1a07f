#include "platform/service.hpp"

#include <pwd.h>
#include <sys/types.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/app_env.hpp"

namespace plivon::platform {
namespace {

constexpr std::string_view kServiceDataHome = "/var/lib/plivon";

struct UserEntry {
    std::string name;
    std::filesystem::path home;
};

std::optional<UserEntry> user_entry(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return UserEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

// Whether `name` is a program the shell finds on PATH (the shell's own
// search when PATH is unset).
bool on_path(std::string_view name) {
    const char* value = std::getenv("PATH");
    const std::string_view path = value != nullptr ? std::string_view(value) : std::string_view("/usr/bin:/bin");
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto colon = path.find(':', at);
        const std::string_view dir = path.substr(at,
                                                 colon == std::string_view::npos ? std::string_view::npos : colon - at);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
        }
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return false;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

bool running_as_service() {
    // INVOCATION_ID and NOTIFY_SOCKET are inherited by every child of the
    // service (a shell a command spawns, a program it runs); the process the
    // service manager started itself is named by its pid (systemd 248 on).
    // A restart in place keeps the pid, so it stays the service.
    const char* text = std::getenv("SYSTEMD_EXEC_PID");
    if (text == nullptr || *text == '\0') return false;
    const std::string_view value(text);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
    return ec == std::errc{} && end == value.data() + value.size() && pid > 0 && pid == ::getpid();
}

std::optional<std::string> service_unit() {
    // A user's own service runs below that user's manager, whose unit is
    // not the program's.
    const auto usable = [](std::string_view name) {
        return name.size() > std::string_view(".service").size() && name.ends_with(".service") &&
               !name.starts_with("user@") &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_.@") ==
                   std::string_view::npos;
    };
    char* unit = nullptr;
    if (sd_pid_get_unit(0, &unit) >= 0 && unit != nullptr) {
        std::string name(unit);
        std::free(unit);
        if (usable(name)) return name;
        return std::nullopt;
    }
    // libsystemd reads the cgroup root from /proc/1, which a unit with
    // ProtectProc=invisible hides: the unit then names itself (%n). Only
    // the process the manager started is that unit; a child inherits the
    // variable.
    if (!running_as_service()) return std::nullopt;
    const char* named = std::getenv("PLIVON_SERVICE_UNIT");
    if (named == nullptr || !usable(named)) return std::nullopt;
    return std::string(named);
}

std::filesystem::path service_data_home() {
    if (const char* home = std::getenv("PLIVON_SERVICE_DATA_HOME"); home && *home) return home;
    return std::filesystem::path(kServiceDataHome);
}

std::filesystem::path service_data_dir() {
    const std::filesystem::path app_folder = service_data_home() / std::string(kAppIdentifier);
    AppEnvironment env = AppEnvironment::production;
    if (auto stored = read_env_override(app_folder); stored && *stored) {
        if (auto parsed = parse_app_env(**stored)) env = *parsed;
    }
    return env_data_dir(app_folder, env);
}

std::string user_name(uid_t uid) {
    if (auto entry = user_entry(uid); entry && !entry->name.empty()) return entry->name;
    return "uid " + std::to_string(uid);
}

std::string shell_word(std::string_view text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+:@%,=") == std::string_view::npos;
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string as_user_words(std::string_view user) {
    if (on_path("sudo")) return "sudo -u " + shell_word(user);
    return "runuser -u " + shell_word(user) + " --";
}

std::string call_prefix(const std::filesystem::path& data_dir) {
    const uid_t uid = ::geteuid();
    const auto entry = user_entry(uid);
    std::string words;
    if (running_as_service()) words = as_user_words(entry ? entry->name : std::to_string(uid)) + " ";
    words += "plivon-server call";
    // Where that user's call looks from a login shell: no APPDATA, no
    // XDG_DATA_HOME, the home folder's .local/share.
    bool found_by_default = false;
    if (entry && !entry->home.empty() && !running_as_service()) {
        const auto usual = env_data_dir(entry->home / ".local" / "share" / std::string(kAppIdentifier),
                                        current_app_env());
        found_by_default = same_path(usual, data_dir);
    }
    if (!found_by_default) words += " --data-dir " + shell_word(data_dir.string());
    return words;
}

}  // namespace plivon::platform
