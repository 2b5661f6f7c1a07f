#pragma once
// The window lives in a module of its own (plivon-window.so beside the
// program), loaded only when a window is shown: a headless server loads
// nothing of GTK or the webview, and runs where they are not installed.

#include <expected>
#include <functional>
#include <string>

#include "platform/window.hpp"

namespace plivon::platform {

// A line the module asks the program to log (level: 0 info, 1 warn).
using WindowLog = void (*)(int level, const char* text);

struct WindowModuleApi {
    int version;
    // The window system, or null when no display opens.
    WindowHost* (*open)(std::function<void(int)> on_exit_signal, WindowLog log);
    std::expected<void, std::string> (*create_main)(WindowHost& host, const MainWindowSpec& spec, BridgeHandler handler,
                                                    std::function<void()> on_closed);
};

inline constexpr int kWindowModuleVersion = 3;
inline constexpr const char* kWindowModuleFile = "plivon-window.so";
inline constexpr const char* kWindowModuleSymbol = "plivon_window_module";

}  // namespace plivon::platform
