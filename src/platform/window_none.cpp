// The program built without a window (PLIVON_WINDOW off): always headless.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/window.hpp"

namespace plivon::platform {

bool window_support_built() { return false; }

std::shared_ptr<WindowHost> open_window_system(std::function<void()> /*on_exit_signal*/) { return nullptr; }

std::expected<void, std::string> create_main_window(WindowHost& /*host*/, const MainWindowSpec& /*spec*/,
                                                    BridgeHandler /*handler*/, std::function<void()> /*on_closed*/) {
    return std::unexpected(std::string("this program was built without a window"));
}

}  // namespace plivon::platform
