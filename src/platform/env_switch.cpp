/*
 * Decides whether a switch of environment may go ahead, and carries the window's string map over
 * the restart through files on disk. The order is refusal check, save, restart, restore, confirm;
 * the undo call takes a save back. The marker file is the state these steps share: while it exists
 * a window start hands out the saved map, and confirming removes it. Without a marker, a window
 * start just brings the record of the last environment up to date.
 */
#include "platform/env_switch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.hpp"
#include "platform/app_env.hpp"

namespace plivon::platform {
namespace {

constexpr std::string_view kWebStorageFile = "web_storage.json";
constexpr std::string_view kRestoreMarker = "web_storage_restore";

// Writes a file the owner alone may read: it holds the till's sign-in.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    // The stream buffers its output, so a full disk may show up only on closing; the state is
    // therefore tested again after the close.
    out << text;
    out.close();
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    ::chmod(path.c_str(), 0600);
    return {};
}

std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

std::string web_storage_json(const WebStorage& storage) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : storage) object[key] = value;
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw here.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The checks run in order and the first match wins. An unknown state refuses the switch, because
// unsynced rows could not be ruled out. A cloud till with 3 pending rows is refused with that
// count, with 0 it may switch, and a database without a stored mode is let through.
std::optional<std::string> switch_refusal(bool release, bool env_var_set, const std::optional<SwitchCheckState>& state,
                                          AppEnvironment current) {
    if (!release && env_var_set) {
        return "PLIVON_ENV is set for this run and decides the environment. Restart without it to switch here.";
    }
    if (!state) return "Could not check for unsynced changes. Try again once the app has finished starting.";
    if (release && state->app_mode == "local")
        return "A standalone till does not use a cloud, so it has nothing to switch.";
    if (state->app_mode == "cloud" && state->pending > 0) {
        return std::to_string(state->pending) + " change(s) have not synced to " + std::string(env_name(current)) +
               " yet. Sync first, so nothing is left behind.";
    }
    return std::nullopt;
}

// The marker is written last: it makes the next window start look for the saved map, so it must
// not exist before that map is complete. A failure at any step returns at once and leaves earlier
// files in place, which the undo call can remove.
std::expected<void, std::string> save_web_storage(const std::filesystem::path& app_folder,
                                                  const std::filesystem::path& env_dir, const WebStorage& storage) {
    const auto fail = [](const std::string& error) {
        return std::unexpected("Could not keep this environment's sign-in (" + error + ")");
    };
    const std::string text = web_storage_json(storage);
    if (auto r = create_folder(env_dir); !r) return fail(r.error());
    if (auto r = write_private_file(env_dir / kWebStorageFile, text); !r) return fail(r.error());
    if (auto r = create_folder(app_folder); !r) return fail(r.error());
    if (auto r = write_private_file(app_folder / kRestoreMarker, ""); !r) return fail(r.error());
    return {};
}

void undo_web_storage_save(const std::filesystem::path& app_folder, const std::filesystem::path& env_dir) {
    std::error_code ec;
    // The marker goes first, since a saved map without a marker is ignored at the next window
    // start.
    std::filesystem::remove(app_folder / kRestoreMarker, ec);
    std::filesystem::remove(env_dir / kWebStorageFile, ec);
}

// Has three outcomes: a map to put in place, none for storage that should stay as it is, or an
// error when the last environment could not be recorded. An empty map is not the same as none: it
// still means a restore is under way.
std::expected<std::optional<WebStorage>, std::string> web_storage_to_restore(const std::filesystem::path& app_folder,
                                                                             AppEnvironment current) {
    std::error_code ec;
    // The status is taken without following links, so a marker that is a dangling link still
    // counts. If the status cannot be read, the marker is treated as absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(app_folder / kRestoreMarker, ec))) {
        const std::filesystem::path file = env_data_dir(app_folder, current) / kWebStorageFile;
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::optional<WebStorage>(WebStorage{});
        std::stringstream text;
        text << in.rdbuf();
        WebStorage storage;
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text.str());
            if (!parsed.is_object()) throw std::invalid_argument("not a JSON object");
            for (const auto& [key, value] : parsed.items()) {
                // One value that is not a string rejects the whole file; the entries gathered so
                // far are dropped, so the window does not get half a sign-in.
                if (!value.is_string()) throw std::invalid_argument("the value of \"" + key + "\" is not a string");
                storage[key] = value.get<std::string>();
            }
        } catch (const std::exception& e) {
            log::warn(log::kRootTarget, "{} unreadable, starting signed out: {}", kWebStorageFile, e.what());
            return std::optional<WebStorage>(WebStorage{});
        }
        return std::optional<WebStorage>(std::move(storage));
    }
    const std::optional<AppEnvironment> last = read_last_env(app_folder);
    if (!last) log::warn(log::kRootTarget, "last_env unreadable; keeping browser storage as it is");
    // An unreadable record compares unequal to any environment, so it is replaced here with the
    // current one.
    if (last != current) {
        if (auto written = write_last_env(app_folder, current); !written) return std::unexpected(written.error());
    }
    return std::optional<WebStorage>{};
}

std::expected<void, std::string> confirm_web_storage_restore(const std::filesystem::path& app_folder,
                                                             AppEnvironment current) {
    // Recording comes before the marker is removed: if it fails, the marker and the saved map
    // remain and the next window start offers the restore again.
    if (auto written = write_last_env(app_folder, current); !written) return std::unexpected(written.error());
    std::error_code ec;
    std::filesystem::remove(app_folder / kRestoreMarker, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    // A failure here is ignored, because without the marker the file is not read, and a later save
    // truncates it.
    std::filesystem::remove(env_data_dir(app_folder, current) / kWebStorageFile, ec);
    return {};
}

}  // namespace plivon::platform
