#include "areas/auth/login_events.hpp"
#include "access/claims.hpp"
#include "areas/auth/records.hpp"
#include "base/log_targets.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "outbox/recorder.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kTarget = log::target::kStaffLoginEvents;

constexpr std::array<std::string_view, 4> kLogoutReasons{"logout", "lock", "switch_user", "app_close"};

struct LatestEventRow {
    std::string business_id;
    std::string outlet_id;
    std::string staff_id;
    std::string event_type;
};
BOOST_DESCRIBE_STRUCT(LatestEventRow, (), (business_id, outlet_id, staff_id, event_type))

// The outlet an event is booked to: the given one when not empty, else the
// terminal's selected outlet.
std::optional<std::string> event_outlet(const runtime::AppState& state, std::optional<std::string_view> given) {
    if (given && !given->empty()) return std::string(*given);
    return runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
}

}  // namespace

std::expected<std::string, db::DbError> insert_login_event(db::DbPool& pool, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view staff_id,
                                                           std::string_view event_type,
                                                           std::optional<std::string_view> reason,
                                                           std::chrono::system_clock::time_point at) {
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto business_date = time::current_business_date(tx->conn(), outlet_id, business_id, at);
    if (!business_date) return std::unexpected(std::move(business_date.error()));
    std::string id = base::new_uuid_v4();
    auto inserted = tx->conn().execute(
        "INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, reason, business_date, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, business_id, outlet_id, staff_id, event_type, reason, *business_date, base::format_rfc3339_millis(at));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (auto r = outbox::record_sync_operation(tx->conn(), outbox::Entity::kStaffLoginEvent, id, outbox::Op::kUpsert);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return id;
}

void record_login_event(const runtime::AppState& state, std::string_view business_id, std::string_view staff_id,
                        std::optional<std::string_view> outlet_id, std::string_view event_type,
                        std::optional<std::string_view> reason) {
    const auto outlet = event_outlet(state, outlet_id);
    if (!outlet) {
        log::warn(kTarget, "No outlet to record a {} event for staff {} under", event_type, log::untrusted(staff_id));
        return;
    }
    const auto at = state.clock.now();
    auto id = insert_login_event(*state.pool, business_id, *outlet, staff_id, event_type, reason, at);
    if (!id) {
        log::error(kTarget, "Failed to record a {} event for staff {}: {}", event_type, log::untrusted(staff_id),
                   id.error().text());
    }
}

http::Response pin_logout(runtime::AppState& state, http::Request& request) {
    auto body = http::read_json_body<LogoutRequest>(request);
    if (!body) return std::move(body.error());
    const access::Claims& caller = *request.caller;

    auto staff = state.pool->query_one<std::int64_t>("SELECT 1 FROM staff_members WHERE id = ? AND business_id = ?",
                                                     caller.sub, caller.business_id);
    if (!staff) return http::ApiErrorReply(500, staff.error().text());
    if (!*staff) return http::Response::json(200, R"({"recorded":false,"success":true})");

    std::string_view reason = "logout";
    if (body->reason) {
        for (std::string_view allowed : kLogoutReasons) {
            if (*body->reason == allowed) reason = allowed;
        }
    }
    const std::optional<std::string_view> token_outlet = caller.outlet_id
                                                             ? std::optional<std::string_view>(*caller.outlet_id)
                                                             : std::nullopt;
    const auto outlet = event_outlet(state, token_outlet);
    if (!outlet) return http::Response::json(200, R"({"recorded":false,"success":true})");

    const auto at = state.clock.now();
    auto id = insert_login_event(*state.pool, caller.business_id, *outlet, caller.sub, "logout", reason, at);
    if (!id) return http::ApiErrorReply(500, id.error().text());
    return http::Response::json(200, R"({"recorded":true,"success":true})");
}

std::expected<std::optional<std::string>, db::DbError> record_app_close_logout(
    db::DbPool& pool, std::chrono::system_clock::time_point at) {
    auto latest = pool.query_one<LatestEventRow>(
        "SELECT business_id, outlet_id, staff_id, event_type FROM staff_login_events WHERE event_type IN ('login', "
        "'logout') ORDER BY rowid DESC LIMIT 1");
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (!*latest || (*latest)->event_type != "login") return std::optional<std::string>{};
    const auto& row = **latest;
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
