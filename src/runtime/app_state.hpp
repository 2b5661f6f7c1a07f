#pragma once
// The shared server state. The start-up routine builds it once; routes,
// tasks and desktop commands share it through AppStatePtr, so a change made
// by one holder is seen by all.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "cloud/http_client.hpp"
#include "runtime/bootstrap_progress.hpp"
#include "runtime/hooks.hpp"
#include "runtime/live_events.hpp"
#include "runtime/live_feed.hpp"
#include "runtime/sync_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::db {
class DbPool;
}

namespace plivon::runtime {

class WriteGate;

struct AppState {
    std::shared_ptr<db::DbPool> pool;
    std::string jwt_secret;
    std::string cloud_api_url;
    // The one client of every cloud call (30 s per request, 10 s to connect).
    std::shared_ptr<cloud::HttpClient> http_client = std::make_shared<cloud::HttpClient>();

    // Change events for the tills (capacity 256); publishers send after commit.
    std::shared_ptr<LiveEventChannel> live_events = std::make_shared<LiveEventChannel>(kLiveEventCapacity);
    // The tills' sockets take their events from here, each through its own
    // queue of at most 256.
    std::shared_ptr<LiveFeed> live_feed = LiveFeed::attach(live_events);

    // (business id, role slug) -> permission names; the same keyed by
    // (business id, role id).
    using PermissionNames = std::set<std::string, std::less<>>;
    using RolePermsMap = std::map<std::pair<std::string, std::string>, PermissionNames>;

    std::atomic<bool> sync_in_progress{false};
    // The sync log of the current run, and the channel of manual sync runs.
    std::shared_ptr<SyncLog> sync_log = std::make_shared<SyncLog>();
    std::shared_ptr<SyncTrigger> sync_trigger = std::make_shared<SyncTrigger>();
    // The outlet bootstrap's progress (and its one run slot).
    std::shared_ptr<BootstrapProgress> bootstrap_progress = std::make_shared<BootstrapProgress>();
    // Holds the tills' requests back while a restore replaces the database
    // (runtime/write_gate.hpp); the start-up routine makes it, none means no
    // request is held back.
    std::shared_ptr<WriteGate> write_gate;
    // The application's version (sent to the cloud as X-App-Version); none
    // without a desktop shell.
    std::optional<std::string> app_version;

    std::filesystem::path data_dir;
    std::filesystem::path images_dir;
    std::optional<std::filesystem::path> admin_dir;

    base::Clock clock;

    // What the areas need of one another and of the layers above them
    // (runtime/hooks.hpp). The start-up routine sets them before the state
    // is shared with any thread; from then on they are only read.
    const AreaHooks& hooks() const { return hooks_; }
    void set_hooks(const AreaHooks& hooks) { hooks_ = hooks; }

    // The named background tasks (after-commit jobs, periodic passes). The
    // shutdown stops them before the pool closes; a body may use this state
    // until then, since the runner is stopped (and its threads joined) before
    // any other member of the state goes.
    TaskRunner& tasks() const { return *tasks_; }

    // Raised as the server begins to stop, before it waits for the requests
    // in progress to end: a request that waits on the cloud (a bill pull)
    // gives up instead of holding the stop until its time-out.
    StopSignal shutdown_signal() const { return shutdown_.signal(); }
    void request_shutdown() const { shutdown_.request_stop(); }

    // Publishes an event to every connected till; never waits.
    void publish(LiveEvent event) const { live_events->send(std::move(event)); }

    std::optional<std::string> get_app_mode() const {
        std::shared_lock lock(app_mode_mutex_);
        return app_mode_;
    }
    void set_app_mode(std::optional<std::string> mode) {
        std::unique_lock lock(app_mode_mutex_);
        app_mode_ = std::move(mode);
    }

    // The owner's cloud token as last stored (none until loaded or signed in).
    std::optional<std::string> cloud_token() const {
        std::shared_lock lock(cloud_token_mutex_);
        return cloud_token_;
    }
    void set_cloud_token(std::optional<std::string> token) {
        std::unique_lock lock(cloud_token_mutex_);
        cloud_token_ = std::move(token);
    }
    // Keeps a token another thread stored first; returns the token now held.
    std::optional<std::string> set_cloud_token_if_absent(std::string token) {
        std::unique_lock lock(cloud_token_mutex_);
        if (!cloud_token_) cloud_token_ = std::move(token);
        return cloud_token_;
    }

    // The permission names of a role of a business known by its slug, none
    // when the cache has no such role. Replaced whole by load_role_perms.
    std::optional<PermissionNames> role_permissions(std::string_view business_id, std::string_view slug) const {
        return find_role_perms(role_perms_, business_id, slug);
    }
    // The same for the role of this id.
    std::optional<PermissionNames> role_permissions_of_id(std::string_view business_id,
                                                          std::string_view role_id) const {
        return find_role_perms(role_perms_by_id_, business_id, role_id);
    }
    RolePermsMap role_perms_snapshot() const {
        std::shared_lock lock(role_perms_mutex_);
        return role_perms_;
    }
    // Both maps in one swap: a reader sees the old pair or the new one.
    void replace_role_perms(RolePermsMap by_slug, RolePermsMap by_id) {
        std::unique_lock lock(role_perms_mutex_);
        role_perms_.swap(by_slug);
        role_perms_by_id_.swap(by_id);
    }

private:
    mutable std::shared_mutex cloud_token_mutex_;
    std::optional<std::string> cloud_token_;

    std::optional<PermissionNames> find_role_perms(const RolePermsMap& map, std::string_view business_id,
                                                   std::string_view key) const {
        std::shared_lock lock(role_perms_mutex_);
        auto it = map.find({std::string(business_id), std::string(key)});
        if (it == map.end()) return std::nullopt;
        return it->second;
    }

    mutable std::shared_mutex role_perms_mutex_;
    RolePermsMap role_perms_;
    RolePermsMap role_perms_by_id_;

    mutable std::shared_mutex app_mode_mutex_;
    std::optional<std::string> app_mode_;

    AreaHooks hooks_;

    // Its state is shared and locked inside: raising it is no change to the
    // AppState.
    mutable StopSource shutdown_;

    // Last: destroyed first, so a task still running at destruction (when
    // nothing stopped the runner) sees every other member alive.
    std::unique_ptr<TaskRunner> tasks_ = std::make_unique<TaskRunner>();
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace plivon::runtime
