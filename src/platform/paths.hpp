#pragma once
// Folders the program reads and writes outside its data folder: the log
// folder, the open log file and the admin panel's files.

#include <filesystem>
#include <optional>
#include <string_view>

namespace plivon::platform {

// The log folder: "Plivon Server/logs" under $APPDATA, with "local" or
// "staging" below it for those environments; without APPDATA, "logs" in the
// active data folder (empty when there is no data folder).
std::filesystem::path log_dir();

// Where an installed program keeps what it ships beside itself: for
// <prefix>/bin/plivon-server, the folders <prefix>/share/plivon-server
// (pages) and <prefix>/lib/plivon-server (the window module). None when the
// program runs from its build tree, where both live beside the binary.
struct InstalledLayout {
    std::filesystem::path share_dir;
    std::filesystem::path lib_dir;
};
std::optional<InstalledLayout> installed_layout();
// The same for a given executable path.
std::optional<InstalledLayout> installed_layout_of(const std::filesystem::path& executable);

// A module the program loads when it first needs it (plivon-window.so,
// plivon-images.so): in the installed lib folder, else beside the running
// program (or the test or benchmark executable) in the build tree.
std::filesystem::path module_path(std::string_view file);

// The full path of the open log file, set once when logging starts.
std::optional<std::filesystem::path> active_log_file();
void set_active_log_file(std::filesystem::path path);

// The folder holding the admin panel's files (one with an index.html), or
// none. `resource_dir` is the folder the program's resources live in. The
// source tree's copy is only looked for by a program not installed.
std::optional<std::filesystem::path> resolve_admin_assets_dir(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace plivon::platform
