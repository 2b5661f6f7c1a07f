#pragma once
// The program's own entry: settles the environment, sets up logging and the
// panic hook, and runs the desktop shell (headless here) until it exits.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace plivon::app {

// Logging to the console and to plivon.log in log_dir(), which is rotated
// at log::kRotateBytes (plivon.log.1 ... plivon.log.5 kept). Returns the
// fatal message when the log file cannot be opened.
std::optional<std::string> init_logging();

// The shell's set-up hook: registers the start-up status, settles the
// environment and starts the start-up thread (unless the environment
// setting holds a problem, which becomes the start-up status).
void setup_hook(platform::Shell& shell, std::thread& startup_thread);

// Work done when the application ends (or restarts), before the process
// goes: the app-close logout, for example. Registered before run().
std::vector<std::function<void(platform::Shell&)>>& exit_hooks();

// The exit status of a headless run whose start-up failed (the reason is in
// the log).
inline constexpr int kStartupFailedExitCode = 1;

int run(int argc, char** argv);

}  // namespace plivon::app
