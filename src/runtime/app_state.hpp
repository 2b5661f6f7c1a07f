#pragma once
// The shared server state. The start-up routine builds it once; routes,
// tasks and desktop commands share it through AppStatePtr, so a change made
// by one holder is seen by all.

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cloud/http_client.hpp"
#include "base/clock.hpp"
#include "runtime/live_events.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::runtime {

struct AppState {
    std::shared_ptr<db::DbPool> pool;
    std::string jwt_secret;
    std::string cloud_api_url;
    // The one client of every cloud call (30 s per request, 10 s to connect).
    std::shared_ptr<cloud::HttpClient> http_client = std::make_shared<cloud::HttpClient>();

    mutable std::shared_mutex cloud_token_mutex;
    std::optional<std::string> cloud_token;

    // Change events for the tills (capacity 256); publishers send after commit.
    std::shared_ptr<LiveEventChannel> live_events = std::make_shared<LiveEventChannel>(kLiveEventCapacity);

    // (business id, role slug) -> permission names; replaced whole by
    // load_role_perms.
    using RolePermsMap = std::map<std::pair<std::string, std::string>, std::set<std::string, std::less<>>>;
    mutable std::shared_mutex role_perms_mutex;
    RolePermsMap role_perms;

    // Ids of staff members whose tokens are refused (deactivated, soft-deleted
    // or deleted). The token check reads it on every protected request, so it
    // lives in memory; refresh_inactive_staff (server/permissions.hpp)
    // reloads it at start-up and after every write of staff_members.
    mutable std::shared_mutex inactive_staff_mutex;
    std::set<std::string, std::less<>> inactive_staff;

    std::atomic<bool> sync_in_progress{false};

    mutable std::mutex sync_log_mutex;
    std::vector<std::string> sync_log;

    std::filesystem::path data_dir;
    std::filesystem::path images_dir;
    std::optional<std::filesystem::path> admin_dir;

    mutable std::shared_mutex app_mode_mutex;
    std::optional<std::string> app_mode;

    base::Clock clock;

    // Publishes an event to every connected till; never waits.
    void publish(LiveEvent event) const { live_events->send(std::move(event)); }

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

}  // namespace plivon::runtime
