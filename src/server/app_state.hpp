#pragma once
// The shared server state. The start-up routine builds it once; routes,
// tasks and desktop commands share it through AppStatePtr, so a change made
// by one holder is seen by all.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/clock.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::server {

struct AppState {
    std::shared_ptr<db::DbPool> pool;
    std::string jwt_secret;
    std::string cloud_api_url;

    mutable std::shared_mutex cloud_token_mutex;
    std::optional<std::string> cloud_token;

    std::atomic<bool> sync_in_progress{false};

    mutable std::mutex sync_log_mutex;
    std::vector<std::string> sync_log;

    std::filesystem::path data_dir;
    std::filesystem::path images_dir;
    std::optional<std::filesystem::path> admin_dir;

    mutable std::shared_mutex app_mode_mutex;
    std::optional<std::string> app_mode;

    Clock clock;

    std::optional<std::string> get_app_mode() const {
        std::shared_lock lock(app_mode_mutex);
        return app_mode;
    }
    void set_app_mode(std::optional<std::string> mode) {
        std::unique_lock lock(app_mode_mutex);
        app_mode = std::move(mode);
    }
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace plivon::server
