/*
 * Keeps the timestamped lines of the current sync run, and the stored flag that says the cloud has
 * refused this terminal. reset_sync_log empties the lines and stores a zone name, which
 * add_sync_log then uses for the stamp of each new line, so a run has to reset before it adds. The
 * flag is independent of the lines and lives in the app settings.
 */
#include "sync/sync_log.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/log_event.hpp"
#include "time/business_time.hpp"

namespace plivon::sync {
namespace {
constexpr std::string_view kSyncLogTarget = log::target::kSync;
constexpr int kWarnLevel = 3;
}  // namespace

std::string format_sync_log_time(const std::optional<time::TimeZone>& zone, base::SystemTime at) {
    // The fraction has to go first: with a finer time point, %S would print the decimals as well,
    // as in 09:30:05.123456.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    if (zone) return date::format("%H:%M:%S", zone->to_local(seconds));
    return date::format("%H:%M:%S", seconds) + " UTC";
}

void add_sync_log(runtime::AppState& state, std::string_view raw) {
    // Many lines quote what the cloud answered: none of them carries a
    // secret into the log, the device log or the sync status.
    add_sync_log(state, base::redact(raw));
}

void add_sync_log(runtime::AppState& state, const base::Redacted& message) {
    log::info(kSyncLogTarget, "[Sync] {}", message);
    telemetry::capture_device_log(message, telemetry::DeviceLogLevel::info);
    std::optional<time::TimeZone> zone;
    // Only the zone's name is kept between lines. With no name stored the zone stays empty and the
    // line is stamped in UTC.
    if (auto name = state.sync_log->zone()) zone = time::TimeZone::find(*name);
    const std::string stamp = format_sync_log_time(zone, state.clock.now());
    state.sync_log->append(fmt::format("[{}] {}", stamp, message.str()));
}

void reset_sync_log(runtime::AppState& state) {
    state.sync_log->clear();
    std::optional<std::string> zone;
    // Without a selected business or a pool there is nothing to look up, and the run is stamped in
    // UTC with no warning. The warning below is kept for a lookup that was tried and failed.
    if (auto business = runtime::cloud_state_get(state, runtime::keys::kSelectedBusinessId); business && state.pool) {
        const auto outlet = runtime::selected_outlet(state);
        auto found = time::outlet_timezone_pooled(*state.pool, outlet, *business);
        if (found) {
            zone = found->name();
        } else {
            log::warn(kSyncLogTarget,
                      "Could not resolve the outlet's timezone for sync steps; stamping them in UTC: {}",
                      found.error().text());
        }
    }
    // Set even when no zone was found, so that the name left by the previous run does not carry
    // over.
    state.sync_log->set_zone(std::move(zone));
}

std::vector<std::string> read_sync_log(const runtime::AppState& state) { return state.sync_log->lines(); }

std::string sync_log_text(const runtime::AppState& state) {
    std::string text;
    for (const auto& line : state.sync_log->lines()) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

void set_deauthorized(db::DbPool& pool, bool deauthorized) {
    if (deauthorized) {
        (void)db::run_in_transaction(pool, [](db::Connection& conn) {
            return runtime::app_setting_set(conn, runtime::keys::kIsDeauthorized, "true");
        });
        return;
    }
    // Every clean run comes here: the flag is looked at on a reader, and only
    // a set one is cleared, looked at again under the writer.
    {
        // The reader lives only in this block, so it is let go before the transaction below asks
        // for a connection.
        auto conn = pool.acquire();
        if (!conn) return;
        auto flag = runtime::app_setting_get(**conn, runtime::keys::kIsDeauthorized);
        if (!flag || *flag != "true") return;
    }
    auto cleared = db::run_in_transaction(pool, [](db::Connection& conn) -> std::expected<bool, db::DbError> {
        // The flag may have been cleared since the first look. Returning false in that case keeps
        // the re-authorisation from being logged a second time.
        auto flag = runtime::app_setting_get(conn, runtime::keys::kIsDeauthorized);
        if (!flag || *flag != "true") return false;
        (void)runtime::app_setting_delete(conn, runtime::keys::kIsDeauthorized);
        return true;
    });
    if (!cleared || !*cleared) return;
    telemetry::log_event("Terminal re-authorized — the cloud accepted this device again, POS back in service",
                         kWarnLevel);
}

}  // namespace plivon::sync
