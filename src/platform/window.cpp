// Loads the window module when a window is to be shown.

#include "platform/window.hpp"

#include <dlfcn.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/window_module.hpp"

namespace plivon::platform {
namespace {

constexpr std::string_view kTarget = log::target::kWindow;

std::filesystem::path window_module_path() { return module_path(kWindowModuleFile); }

// Handed to the module as a plain function pointer. Level 0 is information and any other level a
// warning; the text is an argument, so braces in it are not read as a format.
void log_from_module(int level, const char* text) {
    if (level == 0) {
        log::info(kTarget, "{}", text);
    } else {
        log::warn(kTarget, "{}", text);
    }
}

// Loaded once; never unloaded (its threads live as long as the process).
const WindowModuleApi* module_api() {
    static std::once_flag once;
    static const WindowModuleApi* api = nullptr;
    // A failed load counts as done too: the lambda returns normally, api stays null, and later
    // callers get null without another attempt.
    std::call_once(once, [] {
        const std::string path = window_module_path().string();
        // RTLD_NOW resolves the module's functions here, so a missing one fails with a message
        // instead of at its first call. RTLD_LOCAL keeps its symbols from libraries loaded later.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            log::warn(kTarget, "The window module could not be loaded: {}", error ? error : path);
            return;
        }
        using Entry = const WindowModuleApi* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleSymbol));
        const WindowModuleApi* found = entry ? entry() : nullptr;
        // Checked before any function pointer of the table is used, since a table of another
        // version may be laid out differently.
        if (!found || found->version != kWindowModuleVersion) {
            log::warn(kTarget, "{} is not a window module of this program", path);
            return;
        }
        api = found;
    });
    return api;
}

}  // namespace

bool window_support_built() {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no module instead of throwing.
    return std::filesystem::is_regular_file(window_module_path(), ec);
}

std::shared_ptr<WindowHost> open_window_system(std::function<void(int)> on_exit_signal) {
    if (!window_support_built()) return nullptr;
    const WindowModuleApi* api = module_api();
    if (!api) return nullptr;
    return std::shared_ptr<WindowHost>(api->open(std::move(on_exit_signal), log_from_module));
}

std::expected<void, std::string> create_main_window(WindowHost& host, const MainWindowSpec& spec, BridgeHandler handler,
                                                    std::function<void()> on_closed) {
    const WindowModuleApi* api = module_api();
    if (!api) return std::unexpected(std::string("this program has no window module"));
    return api->create_main(host, spec, std::move(handler), std::move(on_closed));
}

}  // namespace plivon::platform
