#include "areas/auth/login_events.hpp"

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "areas/auth/records.hpp"
#include "areas/auth/store.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kLoginEventsTarget = log::target::kStaffLoginEvents;

constexpr std::array<std::string_view, 4> kLogoutReasons{"logout", "lock", "switch_user", "app_close"};

}  // namespace

std::string_view logout_reason(const std::optional<std::string>& given) {
    if (given) {
        for (std::string_view allowed : kLogoutReasons) {
            if (*given == allowed) return allowed;
        }
    }
    return "logout";
}

std::optional<std::string> event_outlet(const runtime::AppState& state, std::optional<std::string_view> given) {
    if (given && !given->empty()) return std::string(*given);
    return runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
}

std::expected<std::string, db::DbError> insert_login_event(db::DbPool& pool, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view staff_id,
                                                           std::string_view event_type,
                                                           std::optional<std::string_view> reason,
                                                           std::chrono::system_clock::time_point at) {
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::string, db::DbError> {
        auto business_date = time::current_business_date(conn, outlet_id, business_id, at);
        if (!business_date) return std::unexpected(std::move(business_date.error()));
        store::NewLoginEvent event{.id = base::new_uuid_v4(),
                                   .business_id = std::string(business_id),
                                   .outlet_id = std::string(outlet_id),
                                   .staff_id = std::string(staff_id),
                                   .event_type = std::string(event_type),
                                   .reason = reason ? std::optional<std::string>(*reason) : std::nullopt,
                                   .business_date = std::move(*business_date),
                                   .created_at = base::format_rfc3339_millis(at)};
        if (auto r = store::insert_login_event(conn, event); !r) return std::unexpected(std::move(r.error()));
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kStaffLoginEvent, event.id,
                                                   outbox::Op::kUpsert);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        return std::move(event.id);
    });
}

void record_login_event(const runtime::AppState& state, std::string_view business_id, std::string_view staff_id,
                        std::optional<std::string_view> outlet_id, std::string_view event_type,
                        std::optional<std::string_view> reason) {
    const auto outlet = event_outlet(state, outlet_id);
    if (!outlet) {
        log::warn(kLoginEventsTarget, "No outlet to record a {} event for staff {} under", event_type,
                  log::untrusted(staff_id));
        return;
    }
    const auto at = state.clock.now();
    auto id = insert_login_event(*state.pool, business_id, *outlet, staff_id, event_type, reason, at);
    if (!id) {
        log::error(kLoginEventsTarget, "Failed to record a {} event for staff {}: {}", event_type,
                   log::untrusted(staff_id), id.error().text());
    }
}

std::expected<std::optional<std::string>, db::DbError> record_app_close_logout(
    db::DbPool& pool, std::chrono::system_clock::time_point at) {
    auto latest = db::run_on_connection(
        pool, [](const db::DbError& e) { return e; },
        [](db::Connection& conn) { return store::latest_login_or_logout(conn); });
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (!*latest || (*latest)->event_type != "login") return std::optional<std::string>{};
    const LatestEventRow& row = **latest;
    auto id = insert_login_event(pool, row.business_id, row.outlet_id, row.staff_id, "logout", "app_close", at);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<std::string>{std::move(*id)};
}

std::function<void(platform::Shell&)> app_close_logout_hook() {
    return [](platform::Shell& shell) {
        auto state = shell.state<runtime::AppState>();
        if (!state || !state->pool) return;
        const auto pool = state->pool;
        const auto at = state->clock.now();
        auto closed = record_app_close_logout(*pool, at);
        if (!closed) {
            log::error(log::kRootTarget, "Failed to record the app-close logout: {}", closed.error().text());
        }
    };
}

}  // namespace plivon::auth
