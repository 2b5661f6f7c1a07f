#include "app/startup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <systemd/sd-daemon.h>

#include "access/member_standing.hpp"
#include "access/permissions.hpp"
#include "app/background_tasks.hpp"
#include "app/bind_routes.hpp"
#include "app/hooks.hpp"
#include "app/startup_status.hpp"
#include "areas/backups/service.hpp"
#include "areas/outlets/service.hpp"
#include "areas/roles/service.hpp"
#include "areas/staff/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "cloud/api_url.hpp"
#include "db/sqlite.hpp"
#include "db/startup.hpp"
#include "db/transaction.hpp"
#include "device/device_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "platform/app_env.hpp"
#include "platform/mdns.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"
#include "runtime/write_gate.hpp"
#include "sync/cloud_ws.hpp"
#include "sync/worker.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/panic_file.hpp"

namespace plivon::app {
namespace {

constexpr std::string_view kAppStartupTarget = log::kRootTarget;

// How long the stop waits for a read of a restore's source, given up on, to
// end (it ends at its next piece once the source answers).
constexpr std::chrono::milliseconds kLeftReadGrace{1000};

void fail(platform::Shell& shell, const std::string& text) {
    log::error(kAppStartupTarget, "{}", text);
    record_startup_error(shell, text);
}

}  // namespace

RunningServer::RunningServer(runtime::AppStatePtr state, std::shared_ptr<http::Router> router,
                             std::unique_ptr<http::HttpServer> http, std::chrono::milliseconds malloc_trim_period,
                             std::chrono::milliseconds task_stop_grace)
    : state_(std::move(state)),
      router_(std::move(router)),
      http_(std::move(http)),
      malloc_trim_period_(malloc_trim_period),
      task_stop_grace_(task_stop_grace) {}

RunningServer::~RunningServer() { stop(); }

void RunningServer::start_background_tasks(bool announce) {
    app::start_background_tasks(*state_, malloc_trim_period_);
    // Announced on the port it listens on (9388 unless PLIVON_LISTEN moved it).
    if (announce) mdns_ = platform::MdnsAdvertisement::start(platform::local_api_service(port()));
}

void RunningServer::stop() {
    // Requests waiting on the cloud end first, so the wait for the requests
    // in progress is short.
    state_->request_shutdown();
    // No request is left to start a job once serving has stopped.
    if (http_) http_->stop();
    mdns_.reset();
    state_->tasks().stop(task_stop_grace_);
    // A read of a restore's source that the restore gave up on is joined,
    // after a moment for it to end.
    (void)backups::end_restore_steps(kLeftReadGrace);
    // The device-log rows queued so far reach the database before whoever
    // closes the pool does.
    telemetry::stop_device_log_writer();
}

std::expected<std::string, std::string> load_or_create_jwt_secret(db::DbPool& pool) {
    auto stored = runtime::cloud_state_read(pool, runtime::keys::kJwtSecret);
    if (!stored) return std::unexpected("Could not read the token signing secret: " + stored.error().text());
    if (*stored && (*stored)->size() >= 32) {
        log::info(kAppStartupTarget, "Loaded existing JWT secret from DB");
        return **stored;
    }
    std::string secret = base::random_hex(32);
    auto written = runtime::cloud_state_put(pool, runtime::keys::kJwtSecret, secret);
    if (!written) return std::unexpected("Could not store the token signing secret: " + written.error().text());
    log::info(kAppStartupTarget, "Generated and persisted new JWT secret");
    return secret;
}

void mark_outlets_for_refresh(runtime::AppState& state, std::string_view version) {
    if (state.get_app_mode() != std::optional<std::string>("cloud")) return;
    auto run = [&]() -> std::expected<bool, db::DbError> {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto marker = runtime::app_setting_get(tx->conn(), runtime::keys::kOutletsRefreshedForVersion);
        if (!marker) return std::unexpected(std::move(marker.error()));
        if (*marker && **marker == version) return false;
        if (auto r = outlets::mark_all_outlets_for_refresh(tx->conn()); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = runtime::app_setting_set(tx->conn(), runtime::keys::kOutletsRefreshedForVersion, version); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
        return true;
    };
    auto marked = run();
    if (!marked) {
        log::warn(kAppStartupTarget, "Could not mark outlets for refresh after upgrade: {}", marked.error().text());
    } else if (*marked) {
        log::info(kAppStartupTarget, "New app version: outlets will be refreshed from the cloud on the first sync");
    }
}

std::shared_ptr<RunningServer> startup_routine(platform::Shell& shell, const StartupConfig& config) {
    // A panic from here on is kept in the panic file for the next start's
    // device log.
    base::set_panic_sink(&telemetry::record_panic);

    // What the areas need of one another and of the sync layer. A build that
    // left one unset would run with that feature quietly doing nothing, so it
    // does not start, before anything in the data folder is touched.
    runtime::AreaHooks hooks = area_hooks();
    if (config.adjust_hooks) config.adjust_hooks(hooks);
    if (std::string unset = unset_hooks_text(hooks); !unset.empty()) {
        fail(shell, unset);
        return nullptr;
    }

    // 1. Database.
    std::filesystem::path data_dir;
    if (config.data_dir) {
        data_dir = *config.data_dir;
    } else if (auto dir = platform::active_data_dir()) {
        data_dir = *dir;
    } else {
        log::error(kAppStartupTarget, "Failed to initialize SQLite: {}", dir.error());
        record_startup_error(shell, dir.error());
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::exists(data_dir, ec)) {
        std::filesystem::create_directories(data_dir, ec);
        if (ec) {
            log::error(kAppStartupTarget, "Failed to initialize SQLite: {}", ec.message());
            record_startup_error(shell, ec.message());
            return nullptr;
        }
        // The data folder holds the database and its secrets: owner only.
        ::chmod(data_dir.c_str(), 0700);
    }
    db::StartReport opened;
    auto pool = db::init_pool(data_dir, db::embedded_migrations(), config.pool, &opened);
    if (!pool) {
        log::error(kAppStartupTarget, "Failed to initialize SQLite: {}", pool.error());
        record_startup_error(shell, pool.error());
        return nullptr;
    }

    // 2-5. Shared state pieces: folders and the admin panel.
    auto state = std::make_shared<runtime::AppState>();
    state->pool = *pool;
    state->data_dir = data_dir;
    state->images_dir = data_dir / "images";
    state->write_gate = std::make_shared<runtime::WriteGate>();
    // Before any thread can reach the state; only read from then on.
    state->set_hooks(hooks);
    state->admin_dir = platform::resolve_admin_assets_dir(shell.resource_dir());
    if (state->admin_dir) {
        log::info(kAppStartupTarget, "Admin panel assets: {}", base::utf8_lossy(state->admin_dir->string()));
    } else if (http::admin_tree_serves_page(http::builtin_admin_tree())) {
        log::info(kAppStartupTarget, "Admin panel: /admin serves the page built into this program");
    } else {
        log::warn(kAppStartupTarget,
                  "Admin panel: no folder of its files was found and this program was built without its page; "
                  "/admin will answer 404");
    }

    // 6. Token signing secret.
    auto secret = load_or_create_jwt_secret(*state->pool);
    if (!secret) {
        fail(shell, secret.error());
        return nullptr;
    }
    state->jwt_secret = std::move(*secret);

    // 7. App mode.
    if (auto mode = runtime::cloud_state_read(*state->pool, runtime::keys::kAppMode); mode && *mode) {
        log::info(kAppStartupTarget, "Loaded app_mode: {}", **mode);
        state->set_app_mode(*mode);
    }

    // Which program runs on what: the line an operator reads first.
    const auto log_file = platform::active_log_file();
    log::info(kAppStartupTarget, "plivon-server {} starting: app mode {}, data folder {}, log file {}", shell.version(),
              state->get_app_mode().value_or("not chosen yet"), base::utf8_lossy(data_dir.string()),
              log_file ? base::utf8_lossy(log_file->string()) : std::string("none (the console only)"));

    // 8. Cloud address.
    if (config.cloud_url_override && !base::is_valid_utf8(*config.cloud_url_override)) {
        fail(shell,
             "PLIVON_CLOUD_API_URL is set but unreadable (environment variable was not valid unicode) — refusing to "
             "start rather than silently falling back to production.");
        return nullptr;
    }
    auto cloud_url = cloud::resolve_cloud_api_url(config.cloud_url_override, config.env);
    if (!cloud_url) {
        fail(shell, cloud_url.error());
        return nullptr;
    }
    state->cloud_api_url = *cloud_url;

    state->app_version = shell.version();

    // 10. The state is complete enough to share with the shell.
    shell.manage<runtime::AppState>(state);
    if (config.before_database_close) {
        state->pool->before_close([&shell, step = config.before_database_close] { step(shell); });
    }

    // 11. The business of a paired device, when it was never stored.
    if (device::load_device_credential(*state->pool)) device::resolve_device_business_id(*state);

    // 12. Upgrade marker.
    mark_outlets_for_refresh(*state, shell.version());

    // 13-15. Device log and crash reports of the previous run.
    telemetry::set_device_log_environment(state->pool,
                                          log_file && log_file->has_parent_path() ? log_file->parent_path()
                                                                                  : platform::log_dir(),
                                          state->get_app_mode(), shell.version());
    if (auto queued = telemetry::count_device_log_queue(*state->pool); !queued) {
        log::warn(kAppStartupTarget, "could not count the device log queue: {}", queued.error().text());
    } else if (*queued > 0) {
        log::info(kAppStartupTarget, "{} device log entries waiting to ship", *queued);
    }
    telemetry::drain_panic_files(*state->pool);

    // 16. Built-in role templates merged into the stored roles, members that
    // name their role by its slug given its id, then the permission cache; no
    // request is served before these.
    if (auto merged = roles::sync_default_role_templates(*state->pool); !merged) {
        log::warn(kAppStartupTarget, "sync_default_role_templates failed: {}", merged.error().text());
    }
    if (auto turned = staff::replace_role_slugs_with_ids(*state->pool); !turned) {
        log::warn(kAppStartupTarget, "could not store the role ids of staff members named by a role's slug: {}",
                  turned.error().text());
    } else if (*turned > 0) {
        log::info(kAppStartupTarget, "{} staff member(s) that named their role by its slug now name it by its id",
                  *turned);
    }
    access::load_role_perms(*state);
    // The staff members that tokens name, read once here and kept until a
    // commit changes them, so the first quick answer finds them kept.
    access::keep_member_standings(*state);
    // A restore this start undid (the database before it put back) is told
    // where the tills read the start's state, and as their notification.
    std::optional<StartupNotice> notice;
    if (opened.restore_undone) notice = backups::announce_restore_undone(*state, *opened.restore_undone);
    // The terminal guard's flag, read once here and kept from then on until
    // a commit changes the device's settings.
    if (auto flag = runtime::app_setting_read(*state->pool, runtime::keys::kIsDeauthorized); !flag) {
        log::warn(kAppStartupTarget, "could not read the de-authorisation flag: {}", flag.error().text());
    }

    // 17-19. Bind and serve.
    auto router = app::build_router(state);
    http::HttpServer::Options options;
    options.io_threads = config.io_threads;
    options.max_connections = config.max_connections;
    auto http = std::make_unique<http::HttpServer>(router, options);
    std::string last_error;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    for (int attempt = 1; attempt <= config.bind_attempts; ++attempt) {
        auto bound = http::try_bind(http->io_context(), config.listen_address, config.port);
        if (bound) {
            acceptor.emplace(std::move(*bound));
            break;
        }
        last_error = bound.error();
        log::warn(kAppStartupTarget, "port {} not available (attempt {}/{}): {}", config.port, attempt,
                  config.bind_attempts, last_error);
        if (attempt < config.bind_attempts) std::this_thread::sleep_for(config.bind_pause);
    }
    if (!acceptor) {
        const std::string port = std::to_string(config.port);
        std::string text = "Could not start the local server on port " + port + " (" + last_error + "). ";
        if (platform::running_as_service()) {
            // Nobody closes a window of a service: what to look for, and
            // how to start it again once the port is free.
            const auto unit = platform::service_unit();
            text +=
                "Another program, or another copy of this server, listens on that port: find it with `ss -ltnp "
                "'sport = :" +
                port + "'`, stop it, then start the service again" +
                (unit ? " (`systemctl restart " + *unit + "`)." : ".");
        } else {
            text += "Another copy of the app may still be running — close it and open this one again.";
        }
        fail(shell, text);
        return nullptr;
    }
    log::info(kAppStartupTarget, "Server listening on {}:{}", config.listen_address, acceptor->local_endpoint().port());
    http->serve(std::move(*acceptor));
    auto running = std::make_shared<RunningServer>(state, std::move(router), std::move(http), config.malloc_trim_period,
                                                   config.task_stop_grace);
    shell.manage<RunningServer>(running);
    running->start_background_tasks(config.announce);
    if (config.sync_worker) sync::start_sync_worker(*state, sync::WorkerOptions{config.sync_interval});
    if (config.cloud_link)
        sync::start_cloud_ws_client(*state, sync::CloudWsOptions{.second = config.cloud_link_second});
    set_startup_status(shell, StartupStatus::ready(std::move(notice)));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               config.started)
                             .count();
    log::info(kAppStartupTarget, "Startup ready in {} ms", elapsed);
    // A service manager waiting for the start (Type=notify) learns that the
    // tills can now be served.
    (void)sd_notify(0, "READY=1");
    return running;
}

}  // namespace plivon::app
