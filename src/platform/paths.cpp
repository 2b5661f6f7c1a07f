#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/app_env.hpp"

namespace plivon::platform {
namespace {

std::mutex g_log_file_mutex;
std::optional<std::filesystem::path> g_log_file;

bool holds_index_html(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::filesystem::path log_dir() {
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
        return env_scoped_path(std::filesystem::path(appdata) / "Plivon Server" / "logs", current_app_env());
    }
    // Not the temporary folder: it is emptied at boot and hidden from a
    // service by a private /tmp, and the log must outlive both.
    auto data_dir = active_data_dir();
    if (!data_dir) return {};
    return *data_dir / "logs";
}

std::optional<InstalledLayout> installed_layout_of(const std::filesystem::path& executable) {
    const auto bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const auto prefix = bin.parent_path();
    InstalledLayout layout{prefix / "share" / "plivon-server", prefix / "lib" / "plivon-server"};
    std::error_code ec;
    if (!std::filesystem::is_directory(layout.share_dir, ec)) return std::nullopt;
    return layout;
}

std::optional<InstalledLayout> installed_layout() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return installed_layout_of(exe);
}

std::filesystem::path module_path(std::string_view file) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path(".") / file;
    if (auto installed = installed_layout_of(exe)) return installed->lib_dir / file;
    return exe.parent_path() / file;
}

std::optional<std::filesystem::path> active_log_file() {
    std::lock_guard lock(g_log_file_mutex);
    return g_log_file;
}

void set_active_log_file(std::filesystem::path path) {
    std::lock_guard lock(g_log_file_mutex);
    if (!g_log_file) g_log_file = std::move(path);
}

std::optional<std::filesystem::path> resolve_admin_assets_dir(
    const std::optional<std::filesystem::path>& resource_dir) {
    if (resource_dir) {
        for (const auto& candidate : {*resource_dir / "_up_" / "_up_" / "admin-dashboard" / "dist-local",
                                      *resource_dir / "admin-dashboard" / "dist-local"}) {
            if (holds_index_html(candidate)) return candidate;
        }
    }
    if (installed_layout()) return std::nullopt;
    const std::filesystem::path dev = std::filesystem::path(PLIVON_SOURCE_DIR) / ".." / ".." / "admin-dashboard" /
                                      "dist-local";
    if (holds_index_html(dev)) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(dev, ec);
        return ec ? dev : canonical;
    }
    return std::nullopt;
}

}  // namespace plivon::platform
