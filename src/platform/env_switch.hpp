#pragma once
// Moving a till between cloud environments without losing its sign-in: the
// refusal rules of a switch, and the carry-over of the window's web storage
// (`web_storage.json` in the environment left, the marker
// `web_storage_restore` in the application data folder) across the restart.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/app_env.hpp"

namespace plivon::platform {

// The window's local storage: string keys to string values, written as
// compact JSON with its keys in ascending byte order.
using WebStorage = std::map<std::string, std::string>;

// What a switch check reads from the database: the stored app mode (none
// when absent) and the number of outbox rows.
struct SwitchCheckState {
    std::optional<std::string> app_mode;
    std::int64_t pending = 0;
};

// The refusal of a switch now, or none. `state` none: the database could not
// be read (or the server has not started yet).
std::optional<std::string> switch_refusal(bool release, bool env_var_set, const std::optional<SwitchCheckState>& state,
                                          AppEnvironment current);

// Writes the map as `web_storage.json` in `env_dir` and the marker in
// `app_folder`.
std::expected<void, std::string> save_web_storage(const std::filesystem::path& app_folder,
                                                  const std::filesystem::path& env_dir, const WebStorage& storage);
// Removes what save_web_storage wrote; failures are ignored.
void undo_web_storage_save(const std::filesystem::path& app_folder, const std::filesystem::path& env_dir);

// At a window start: the saved storage of `current` while the marker is
// there (the empty map when none is saved or it is unreadable); otherwise
// none, after recording `current` as the last environment.
std::expected<std::optional<WebStorage>, std::string> web_storage_to_restore(const std::filesystem::path& app_folder,
                                                                             AppEnvironment current);
// After the window put the storage in place: records `current` as the last
// environment and removes the marker and the saved file.
std::expected<void, std::string> confirm_web_storage_restore(const std::filesystem::path& app_folder,
                                                             AppEnvironment current);

std::string web_storage_json(const WebStorage& storage);

}  // namespace plivon::platform
