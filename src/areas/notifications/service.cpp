#include "areas/notifications/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/notifications/records.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/live_events.hpp"

namespace plivon::notifications {
namespace {

template <class T>
std::unexpected<Error> fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// A row as its JSON object, built by SQLite with the keys in column order;
// `params` is the stored object (an unreadable one reads as {}).
constexpr std::string_view kSelectJson =
    "SELECT json_object('id', id, 'business_id', business_id, 'outlet_id', outlet_id, 'type', type, "
    "'severity', severity, 'dedupe_key', dedupe_key, 'params', CASE WHEN json_valid(params) AND "
    "json_type(params) = 'object' THEN json(params) ELSE json('{}') END, 'subject_type', subject_type, "
    "'subject_id', subject_id, 'link', link, 'required_perm', required_perm, 'created_at', created_at, "
    "'updated_at', updated_at, 'resolved_at', resolved_at, 'read_at', read_at, 'read_by', read_by, "
    "'dismissed_at', dismissed_at, 'dismissed_by', dismissed_by) FROM notifications";

Notification parse_row(const std::string& text) { return Notification::parse(text); }

// Which rows the caller may see: every row of the business whose required
// permission the caller holds (owners and admins hold all). Both values
// are bound: ?1 the business, ?2 1 for all permissions, ?3 the caller's
// permissions as a JSON array.
constexpr std::string_view kVisible =
    " WHERE business_id = ?1 AND (required_perm IS NULL OR ?2 = 1 OR required_perm IN (SELECT value FROM "
    "json_each(?3)))";
constexpr std::string_view kLive = " AND resolved_at IS NULL AND dismissed_at IS NULL";

struct Visibility {
    std::string business_id;
    int all = 0;
    std::string permissions;
};

Visibility visibility_of(const access::Claims& caller) {
    Visibility v{caller.business_id, access::is_owner_or_admin(caller.role) ? 1 : 0, "[]"};
    if (!v.all) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : access::effective_permissions(caller.role, caller.permissions)) list.push_back(p);
        v.permissions = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return v;
}

// The filter fragment of each list status; only these fixed texts enter
// the statement.
std::optional<std::string_view> status_filter(const std::optional<std::string>& status) {
    if (!status || *status == "open") return kLive;
    if (*status == "unread") return " AND resolved_at IS NULL AND dismissed_at IS NULL AND read_at IS NULL";
    if (*status == "read") return " AND resolved_at IS NULL AND dismissed_at IS NULL AND read_at IS NOT NULL";
    if (*status == "dismissed") return " AND dismissed_at IS NOT NULL";
    if (*status == "resolved") return " AND resolved_at IS NOT NULL";
    if (*status == "all") return "";
    return std::nullopt;
}

void publish_refresh(const runtime::AppState& state, const std::string& business_id) {
    state.publish(runtime::LiveEvent::refresh("notifications", business_id));
}

// Sets the read or dismissed stamp of one visible row and returns it.
std::expected<Notification, Error> stamp_one(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view id, std::string_view at_column,
                                             std::string_view by_column) {
    const Visibility v = visibility_of(caller);
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto& conn = tx->conn();
    // Column names come from the two fixed callers below.
    const std::string sql = "UPDATE notifications SET " + std::string(at_column) + " = COALESCE(" +
                            std::string(at_column) + ", ?4), " + std::string(by_column) + " = COALESCE(" +
                            std::string(by_column) + ", ?5), updated_at = ?4" + std::string(kVisible) + " AND id = ?6";
    auto changed = conn.execute(sql, v.business_id, v.all, v.permissions, now, caller.sub, id);
    if (!changed) return fail(changed);
    if (*changed == 0) return std::unexpected(Error::not_found());
    auto row = conn.query_one<std::string>(std::string(kSelectJson) + " WHERE id = ?", id);
    if (!row) return fail(row);
    if (!*row) return std::unexpected(Error::not_found());
    if (auto r = tx->commit(); !r) return fail(r);
    publish_refresh(state, caller.business_id);
    return parse_row(**row);
}

std::expected<UpdatedCount, Error> stamp_all(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view sql_set, std::string_view extra_filter) {
    const Visibility v = visibility_of(caller);
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    const std::string sql = "UPDATE notifications SET " + std::string(sql_set) + std::string(kVisible) +
                            std::string(kLive) + std::string(extra_filter);
    auto changed = tx->conn().execute(sql, v.business_id, v.all, v.permissions, now, caller.sub);
    if (!changed) return fail(changed);
    if (auto r = tx->commit(); !r) return fail(r);
    if (*changed > 0) publish_refresh(state, caller.business_id);
    return UpdatedCount{*changed};
}

}  // namespace

std::expected<std::vector<Notification>, Error> list_notifications(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   const StatusLimitParams& query) {
    const auto filter = status_filter(query.status);
    if (!filter) {
        return std::unexpected(
            Error::invalid("Invalid status").with("message", "Use open, unread, read, dismissed, resolved or all."));
    }
    std::int64_t limit = query.limit.value_or(50);
    if (limit <= 0) limit = 50;
    limit = std::min<std::int64_t>(limit, 200);
    const Visibility v = visibility_of(caller);
    std::string sql = std::string(kSelectJson) + std::string(kVisible) + std::string(*filter) +
                      " AND (?4 IS NULL OR outlet_id = ?4 OR outlet_id IS NULL)" +
                      " ORDER BY created_at DESC, id DESC LIMIT ?5";
    auto rows = state.pool->query_all<std::string>(sql, v.business_id, v.all, v.permissions, query.outlet_id, limit);
    if (!rows) return fail(rows);
    std::vector<Notification> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(parse_row(row));
    return out;
}

std::expected<UnreadCount, Error> unread_count(runtime::AppState& state, const access::Claims& caller) {
    const Visibility v = visibility_of(caller);
    auto n = state.pool->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notifications" + std::string(kVisible) +
                                                        std::string(kLive) + " AND read_at IS NULL",
                                                    v.business_id, v.all, v.permissions);
    if (!n) return fail(n);
    return UnreadCount{*n};
}

std::expected<Notification, Error> mark_read(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view id) {
    return stamp_one(state, caller, id, "read_at", "read_by");
}

std::expected<Notification, Error> dismiss(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view id) {
    return stamp_one(state, caller, id, "dismissed_at", "dismissed_by");
}

std::expected<UpdatedCount, Error> mark_all_read(runtime::AppState& state, const access::Claims& caller) {
    return stamp_all(state, caller, "read_at = ?4, read_by = ?5, updated_at = ?4", " AND read_at IS NULL");
}

std::expected<UpdatedCount, Error> dismiss_all(runtime::AppState& state, const access::Claims& caller) {
    return stamp_all(state, caller, "dismissed_at = ?4, dismissed_by = ?5, updated_at = ?4", "");
}

// ---------------------------------------------------------------------------
// The evaluation pass

namespace {

struct AlertLevel {
    std::string business_id;
    std::string outlet_id;
    std::string item_id;
    std::string item_name;
    std::string unit;
    double current_quantity = 0;
    double min_quantity = 0;
};
BOOST_DESCRIBE_STRUCT(AlertLevel, (),
                      (business_id, outlet_id, item_id, item_name, unit, current_quantity, min_quantity))

struct OpenAlert {
    std::string id;
    std::string business_id;
    std::string dedupe_key;
};
BOOST_DESCRIBE_STRUCT(OpenAlert, (), (id, business_id, dedupe_key))

struct Wanted {
    std::string business_id;
    std::string outlet_id;
    std::string item_id;
    std::string type;
    std::string severity;
    std::string dedupe_key;
    std::string params;
};

// Claims the pass: true when no pass ran within the last period. The claim
// and its stamp are one short write of their own.
std::expected<bool, db::DbError> claim_pass(runtime::AppState& state, std::chrono::system_clock::time_point now) {
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto last = tx->conn().query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?",
                                                  runtime::keys::kNotificationsLastEvaluatedAt);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last) {
        if (const auto at = base::parse_timestamp(**last)) {
            // A pass that ran less than a period ago (a second till on the same
            // database, or a restart) has done this work already. A stamp in
            // the future (the clock was set back) does not block forever.
            if (*at <= now && now - *at < kEvaluationPeriod - std::chrono::seconds(1)) return false;
        }
    }
    auto set = tx->conn().execute("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES (?, ?)",
                                  runtime::keys::kNotificationsLastEvaluatedAt, base::format_rfc3339_millis(now));
    if (!set) return std::unexpected(std::move(set.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return true;
}

}  // namespace

std::expected<PassOutcome, db::DbError> run_evaluation_pass(runtime::AppState& state) {
    const auto now = state.clock.now();
    PassOutcome outcome;
    auto claimed = claim_pass(state, now);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return outcome;
    outcome.claimed = true;

    // Read what should be raised and what is raised, without the writer lock.
    std::vector<AlertLevel> levels;
    std::vector<OpenAlert> open;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto l = (*conn)->query_all<AlertLevel>(
            "SELECT l.business_id AS business_id, l.outlet_id AS outlet_id, l.item_id AS item_id, "
            "i.name AS item_name, l.unit AS unit, l.current_quantity AS current_quantity, "
            "l.min_quantity AS min_quantity FROM inventory_levels l "
            "JOIN items i ON i.id = l.item_id AND i.business_id = l.business_id "
            "WHERE i.deleted_at IS NULL AND l.outlet_id IS NOT NULL AND l.min_quantity IS NOT NULL "
            "AND l.updated_at > '1970-01-01T00:00:00Z' AND l.current_quantity <= l.min_quantity");
        if (!l) return std::unexpected(std::move(l.error()));
        levels = std::move(*l);
        auto o = (*conn)->query_all<OpenAlert>(
            "SELECT id, business_id, dedupe_key FROM notifications WHERE resolved_at IS NULL "
            "AND type IN ('stock.low', 'stock.out_of_stock')");
        if (!o) return std::unexpected(std::move(o.error()));
        open = std::move(*o);
    }

    std::map<std::pair<std::string, std::string>, Wanted> wanted;
    for (const AlertLevel& level : levels) {
        if (!(level.current_quantity <= level.min_quantity)) continue;  // NaN never alerts
        const bool out = level.current_quantity <= 0;
        Wanted w;
        w.business_id = level.business_id;
        w.outlet_id = level.outlet_id;
        w.item_id = level.item_id;
        w.type = out ? "stock.out_of_stock" : "stock.low";
        w.severity = out ? "critical" : "warning";
        w.dedupe_key = w.type + ":" + level.outlet_id + ":" + level.item_id;
        nlohmann::json params = {{"item_id", level.item_id},           {"item_name", level.item_name},
                                 {"outlet_id", level.outlet_id},       {"quantity", level.current_quantity},
                                 {"min_quantity", level.min_quantity}, {"unit", level.unit}};
        w.params = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        wanted.emplace(std::make_pair(w.business_id, w.dedupe_key), std::move(w));
    }
    std::vector<const Wanted*> to_raise;
    std::vector<const OpenAlert*> to_resolve;
    std::set<std::pair<std::string, std::string>> raised_keys;
    for (const OpenAlert& alert : open) {
        const auto key = std::make_pair(alert.business_id, alert.dedupe_key);
        if (wanted.contains(key)) raised_keys.insert(key);
        else to_resolve.push_back(&alert);
    }
    for (const auto& [key, w] : wanted) {
        if (!raised_keys.contains(key)) to_raise.push_back(&w);
    }
    if (to_raise.empty() && to_resolve.empty()) return outcome;

    const std::string stamp = base::format_rfc3339_millis(now);
    std::set<std::string> changed_businesses;
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto& conn = tx->conn();
    for (const OpenAlert* alert : to_resolve) {
        auto r = conn.execute(
            "UPDATE notifications SET resolved_at = ?, updated_at = ? WHERE id = ? AND resolved_at IS NULL", stamp,
            stamp, alert->id);
        if (!r) return std::unexpected(std::move(r.error()));
        outcome.resolved += *r;
        if (*r > 0) changed_businesses.insert(alert->business_id);
    }
    for (const Wanted* w : to_raise) {
        // Only conditions without an unresolved row (live or dismissed) at the
        // read get here, and passes do not overlap (the claim); the live
        // dedupe index still keeps a second live row out.
        auto r = conn.execute(
            "INSERT OR IGNORE INTO notifications (id, business_id, outlet_id, type, severity, dedupe_key, params, "
            "subject_type, subject_id, link, required_perm, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'item', ?8, '/inventory', 'stock:view', ?9, ?9)",
            base::new_uuid_v4(), w->business_id, w->outlet_id, w->type, w->severity, w->dedupe_key, w->params,
            w->item_id, stamp);
        if (!r) return std::unexpected(std::move(r.error()));
        outcome.raised += *r;
        if (*r > 0) changed_businesses.insert(w->business_id);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    for (const auto& business : changed_businesses) publish_refresh(state, business);
    return outcome;
}

}  // namespace plivon::notifications
