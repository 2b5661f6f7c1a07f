#pragma once
// The program's own entry: settles the environment, sets up logging and the
// panic hook, and runs the desktop shell (headless here) until it exits.

#include <filesystem>
#include <optional>
#include <string>

namespace plivon {

// The log folder: "Plivon Server/logs" under $APPDATA (else the temporary
// folder), with "local" or "staging" below it for those environments.
std::filesystem::path log_dir();

// The full path of the open log file, set once when logging starts.
std::optional<std::filesystem::path> active_log_file();
void set_active_log_file(std::filesystem::path path);

// The folder holding the admin panel's files (one with an index.html), or
// none. `resource_dir` is the folder the program's resources live in.
std::optional<std::filesystem::path> resolve_admin_assets_dir(const std::optional<std::filesystem::path>& resource_dir);

// Logging to the console and to plivon.log in log_dir(). Returns the fatal
// message when the log file cannot be opened.
std::optional<std::string> init_logging();

int run(int argc, char** argv);

}  // namespace plivon
