#pragma once
// Folders the program reads and writes outside its data folder: the log
// folder, the open log file and the admin panel's files.

#include <filesystem>
#include <optional>

namespace plivon::platform {

// The log folder: "Plivon Server/logs" under $APPDATA (else the temporary
// folder), with "local" or "staging" below it for those environments.
std::filesystem::path log_dir();

// The full path of the open log file, set once when logging starts.
std::optional<std::filesystem::path> active_log_file();
void set_active_log_file(std::filesystem::path path);

// The folder holding the admin panel's files (one with an index.html), or
// none. `resource_dir` is the folder the program's resources live in.
std::optional<std::filesystem::path> resolve_admin_assets_dir(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace plivon::platform
