#pragma once
// The desktop window: GTK 3 with a WebKitGTK webview, when the program was
// built with them (PLIVON_WINDOW) and a display can be opened. Headless,
// none of this is touched.
//
// The page in the main window reaches the desktop commands through
// `window.plivon.invoke(name, args)`, which returns a promise of the
// command's reply (rejected with its error value).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace plivon::platform {

// True when this build carries the window.
bool window_support_built();

// The window system on this display; none when the build has no window
// support or no display opens. Call on the main thread, before any window.
// SIGINT and SIGTERM call `on_exit_signal` with the signal's number on the
// window system's loop (the webview's threads would otherwise let them end
// the process at once).
std::shared_ptr<WindowHost> open_window_system(std::function<void(int)> on_exit_signal);

// One command call from the page: the command's name and its arguments as
// JSON text; `reply` takes (ok, the reply or error value as JSON text) and
// may be called from any thread, once.
using BridgeReply = std::function<void(bool, std::string)>;
using BridgeHandler = std::function<void(std::string name, std::string args_json, BridgeReply reply)>;

struct MainWindowSpec {
    // The till front end's index.html; none: the built-in page, which waits
    // for the server and then opens its admin page.
    std::optional<std::filesystem::path> front_end;
    // The local server's origin ("http://127.0.0.1:9388"): its pages may call
    // commands too.
    std::string local_origin;
    // The webview's own data folder (local and staging); none: the default.
    std::optional<std::filesystem::path> webview_data_dir;
    // Asked when the user closes the window: what closing would cut short,
    // as a question the user answers before the window closes (the program
    // ends with it); empty when nothing would be. Called on the loop.
    std::function<std::string()> close_warning;
};

// Creates the window "main" (title "Plivon", 1280 x 800, at least 768 x 600)
// and calls `on_closed` when the user closes it. On the main thread.
std::expected<void, std::string> create_main_window(WindowHost& host, const MainWindowSpec& spec, BridgeHandler handler,
                                                    std::function<void()> on_closed);

}  // namespace plivon::platform
