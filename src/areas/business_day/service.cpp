#include "areas/business_day/service.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"
#include "time/clock_guard.hpp"

namespace plivon::business_day {

std::expected<std::int64_t, db::DbError> auto_close_stale_sessions(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id, std::string_view today,
                                                                   std::string_view now,
                                                                   const std::optional<std::string>& actor_id) {
    auto stale = conn.query_all<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND status = 'open' "
        "AND business_date < ? ORDER BY business_date ASC, opened_at ASC",
        business_id, outlet_id, today);
    if (!stale) return std::unexpected(std::move(stale.error()));
    for (const std::string& id : *stale) {
        if (auto r = conn.execute("UPDATE business_sessions SET status = 'closed', closed_at = ?, "
                                  "closed_by = COALESCE(closed_by, ?) WHERE id = ? AND status = 'open'",
                                  now, actor_id, id);
            !r)
            return std::unexpected(std::move(r.error()));
        audit::AuditEntry entry;
        entry.business_id = std::string(business_id);
        entry.outlet_id = std::string(outlet_id);
        entry.entity_type = "session";
        entry.entity_id = id;
        entry.action = actor_id ? "session_closed" : "session_auto_closed";
        entry.actor_id = actor_id;
        if (auto r = audit::write_audit_log(conn, entry); !r) return std::unexpected(std::move(r.error()));
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kBusinessSession, id, outbox::Op::kUpsert); !r)
            return std::unexpected(std::move(r.error()));
    }
    return static_cast<std::int64_t>(stale->size());
}

std::expected<void, db::DbError> close_stale_sessions_now(const runtime::AppState& state, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view actor_id) {
    if (outlet_id.empty()) return {};
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    const auto at = state.clock.now();
    auto today = time::current_business_date(tx->conn(), outlet_id, business_id, at);
    if (!today) return std::unexpected(std::move(today.error()));
    if (auto r = auto_close_stale_sessions(tx->conn(), business_id, outlet_id, *today, base::format_rfc3339_millis(at),
                                           std::string(actor_id));
        !r)
        return std::unexpected(std::move(r.error()));
    return tx->commit();
}

std::expected<OpenSession, db::DbError> ensure_open_session(db::Connection& conn, const runtime::AppState& state,
                                                            std::string_view actor_id, std::string_view business_id,
                                                            std::string_view outlet_id) {
    const auto at = state.clock.now();
    auto today = time::current_business_date(conn, outlet_id, business_id, at);
    if (!today) return std::unexpected(std::move(today.error()));
    const std::optional<std::string> actor{std::string(actor_id)};
    if (auto r = time::record_device_clock_behind(conn, actor, business_id, outlet_id, *today, at); !r)
        return std::unexpected(std::move(r.error()));
    const std::string now = base::format_rfc3339_millis(at);
    if (auto r = auto_close_stale_sessions(conn, business_id, outlet_id, *today, now, actor); !r)
        return std::unexpected(std::move(r.error()));

    OpenSession result{std::nullopt, *today};
    auto found = conn.query_one<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND business_date = ? "
        "ORDER BY (status = 'open') DESC, opened_at ASC LIMIT 1",
        business_id, outlet_id, *today);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        result.session_id = std::move(**found);
        return result;
    }
    auto mode = conn.query_one<std::optional<std::string>>(
        "SELECT eod_mode FROM outlets WHERE id = ? AND business_id = ?", outlet_id, business_id);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const std::string eod = (*mode && **mode) ? ***mode : std::string("single");
    if (eod != "single") return result;

    std::string id = base::new_uuid_v4();
    if (auto r = conn.execute("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, shift_name, "
                              "status, opened_at, opened_by) VALUES (?, ?, ?, ?, 'Full Day', 'open', ?, ?)",
                              id, business_id, outlet_id, *today, now, actor_id);
        !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kBusinessSession, id, outbox::Op::kUpsert); !r)
        return std::unexpected(std::move(r.error()));
    result.session_id = std::move(id);
    return result;
}

}  // namespace plivon::business_day
