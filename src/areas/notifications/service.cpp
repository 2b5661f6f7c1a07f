/*
 * Serves the stored alerts to signed-in callers and keeps the stock alerts in step with the
 * inventory. Caller requests turn the claims into a visibility filter, which the store puts into
 * each statement that lists, counts or stamps rows. The evaluation pass claims its turn, reads
 * levels and unresolved alerts, compares them in memory and writes just the difference. Writes run
 * in immediate transactions, and the refresh event goes out after the commit, so a till that
 * reloads on it finds the new rows.
 */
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
#include "areas/notifications/store.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/live_events.hpp"

namespace plivon::notifications {
namespace {

// Turns a database error into the area's error type; call it only on a result that holds an error.
template <class T>
std::unexpected<Error> fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// Parse throws on malformed JSON, so the text must come from the store's JSON select. The ordered
// type keeps the keys in column order.
Notification parse_row(const std::string& text) { return Notification::parse(text); }

// An owner or admin gets all = 1 and the list stays "[]", still valid JSON for the store's
// json_each. Another caller whose one effective permission is stock:view gets all = 0 and
// ["stock:view"].
store::Visibility visibility_of(const access::Claims& caller) {
    store::Visibility v{caller.business_id, access::is_owner_or_admin(caller.role) ? 1 : 0, "[]"};
    if (!v.all) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : access::effective_permissions(caller.role, caller.permissions)) list.push_back(p);
        // The replace handler swaps invalid UTF-8 for a replacement character, where the default
        // would throw.
        v.permissions = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return v;
}

// No status means open. Matching is exact, so "Open" gives none, which the list answers with an
// error and not with an unfiltered result.
std::optional<store::ListStatus> list_status(const std::optional<std::string>& status) {
    using Status = store::ListStatus;
    if (!status || *status == "open") return Status::open;
    if (*status == "unread") return Status::unread;
    if (*status == "read") return Status::read;
    if (*status == "dismissed") return Status::dismissed;
    if (*status == "resolved") return Status::resolved;
    if (*status == "all") return Status::all;
    return std::nullopt;
}

void publish_refresh(const runtime::AppState& state, const std::string& business_id) {
    state.publish(runtime::LiveEvent::refresh("notifications", business_id));
}

// Sets the read or dismissed stamp of one visible row and returns it.
std::expected<Notification, Error> stamp_one(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view id, store::Stamp stamp) {
    const store::Visibility v = visibility_of(caller);
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    // The writer lock is taken up front, so no other writer can change the row between the update
    // and the read back.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto& conn = tx->conn();
    auto changed = store::stamp_one(conn, stamp, v, now, caller.sub, id);
    if (!changed) return fail(changed);
    // Zero rows covers an unknown id, a row of another business and one whose permission the
    // caller lacks; all three get the same answer.
    if (*changed == 0) return std::unexpected(Error::not_found());
    // Read before the commit, so the reply shows the row just as this update left it. This lookup
    // goes by id alone and relies on the visibility check in the update.
    auto row = store::row_json(conn, id);
    if (!row) return fail(row);
    if (!*row) return std::unexpected(Error::not_found());
    if (auto r = tx->commit(); !r) return fail(r);
    // Sent also when the row already carried the stamp, because the update still counts the row
    // and moves updated_at.
    publish_refresh(state, caller.business_id);
    return parse_row(**row);
}

std::expected<UpdatedCount, Error> stamp_all(runtime::AppState& state, const access::Claims& caller,
                                             store::Stamp stamp) {
    const store::Visibility v = visibility_of(caller);
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return fail(tx);
    auto changed = store::stamp_all(tx->conn(), stamp, v, now, caller.sub);
    if (!changed) return fail(changed);
    if (auto r = tx->commit(); !r) return fail(r);
    // With nothing left to stamp the tills are not asked to reload; the caller still gets a count
    // of 0.
    if (*changed > 0) publish_refresh(state, caller.business_id);
    return UpdatedCount{*changed};
}

}  // namespace

std::expected<std::vector<Notification>, Error> list_notifications(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   const StatusLimitParams& query) {
    const auto status = list_status(query.status);
    if (!status) {
        return std::unexpected(
            Error::invalid("Invalid status").with("message", "Use open, unread, read, dismissed, resolved or all."));
    }
    // The limit ends between 1 and 200: absent, 0 or -5 gives 50, 120 stays 120, and 500 becomes
    // 200.
    std::int64_t limit = query.limit.value_or(50);
    if (limit <= 0) limit = 50;
    limit = std::min<std::int64_t>(limit, 200);
    const store::Visibility v = visibility_of(caller);
    std::vector<std::string> rows;
    {
        // The connection is held for this block alone, so it is back in the pool before the rows
        // are parsed.
        auto conn = state.pool->acquire();
        if (!conn) return fail(conn);
        auto found = store::list_visible(**conn, v, *status, query.outlet_id, limit);
        if (!found) return fail(found);
        rows = std::move(*found);
    }
    std::vector<Notification> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(parse_row(row));
    return out;
}

std::expected<UnreadCount, Error> unread_count(runtime::AppState& state, const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return fail(conn);
    auto n = store::count_unread(**conn, visibility_of(caller));
    if (!n) return fail(n);
    return UnreadCount{*n};
}

std::expected<Notification, Error> mark_read(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view id) {
    return stamp_one(state, caller, id, store::Stamp::read);
}

std::expected<Notification, Error> dismiss(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view id) {
    return stamp_one(state, caller, id, store::Stamp::dismissed);
}

std::expected<UpdatedCount, Error> mark_all_read(runtime::AppState& state, const access::Claims& caller) {
    return stamp_all(state, caller, store::Stamp::read);
}

std::expected<UpdatedCount, Error> dismiss_all(runtime::AppState& state, const access::Claims& caller) {
    return stamp_all(state, caller, store::Stamp::dismissed);
}

// All businesses share one transaction, one time and one params text, so a failure at any of them
// commits the notice for none.
std::expected<std::int64_t, db::DbError> raise_system_notice(runtime::AppState& state, const SystemNotice& notice) {
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    const std::string params = notice.params.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::vector<std::string> raised_for;
    std::int64_t raised = 0;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto businesses = store::business_ids(tx->conn());
        if (!businesses) return std::unexpected(std::move(businesses.error()));
        for (const auto& business : *businesses) {
            auto r = store::raise_system_alert(tx->conn(), base::new_uuid_v4(), business, notice.type, notice.severity,
                                               notice.dedupe_key, params, now);
            if (!r) return std::unexpected(std::move(r.error()));
            // The insert reports 0 where a live row with this dedupe key exists. With three
            // businesses, one of them already notified, raised is 2 and two refreshes go out.
            raised += *r;
            if (*r > 0) raised_for.push_back(business);
        }
        if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    }
    for (const auto& business : raised_for) publish_refresh(state, business);
    return raised;
}

// ---------------------------------------------------------------------------
// The evaluation pass

namespace {

// Claims the pass: true when no pass ran within the last period. The claim
// and its stamp are one short write of their own.
std::expected<bool, db::DbError> claim_pass(runtime::AppState& state, std::chrono::system_clock::time_point now) {
    // Reading the old stamp under the writer lock keeps two tills from both seeing it as expired
    // and both claiming the pass.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto last = runtime::cloud_state_read(tx->conn(), runtime::keys::kNotificationsLastEvaluatedAt);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last) {
        // The second of slack absorbs a timer that fires early: 58 seconds after the last pass is
        // refused, 59.5 is accepted. A stamp that cannot be parsed does not hold the pass back.
        if (const auto at = base::parse_timestamp(**last)) {
            // A pass that ran less than a period ago (a second till on the same
            // database, or a restart) has done this work already. A stamp in
            // the future (the clock was set back) does not block forever.
            if (*at <= now && now - *at < kEvaluationPeriod - std::chrono::seconds(1)) return false;
        }
    }
    // The claim is committed before the work starts, so a pass that fails later still uses up its
    // period, and the retry comes with a later claim.
    auto set = runtime::cloud_state_put(tx->conn(), runtime::keys::kNotificationsLastEvaluatedAt,
                                        base::format_rfc3339_millis(now));
    if (!set) return std::unexpected(std::move(set.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return true;
}

}  // namespace

std::expected<PassOutcome, db::DbError> run_evaluation_pass(runtime::AppState& state) {
    // One clock reading serves the claim and the stamps of all rows this pass raises or resolves.
    const auto now = state.clock.now();
    PassOutcome outcome;
    auto claimed = claim_pass(state, now);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // A skipped pass is no error: it returns with claimed false and both counts 0.
    if (!*claimed) return outcome;
    outcome.claimed = true;

    // Read what should be raised and what is raised, without the writer lock.
    std::vector<store::AlertLevel> levels;
    std::vector<store::OpenAlert> open;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto l = store::levels_at_or_below_reorder(**conn);
        if (!l) return std::unexpected(std::move(l.error()));
        levels = std::move(*l);
        auto o = store::open_stock_alerts(**conn);
        if (!o) return std::unexpected(std::move(o.error()));
        open = std::move(*o);
    }

    // The key carries the business because the dedupe key names just type, outlet and item. Should
    // two levels produce the same key, emplace keeps the first.
    std::map<std::pair<std::string, std::string>, store::NewStockAlert> wanted;
    for (const store::AlertLevel& level : levels) {
        if (!(level.current_quantity <= level.min_quantity)) continue;  // NaN never alerts
        // With a reorder level of 5, a quantity of 5 is low, 0 or -1 is out of stock, and 6 was
        // never read.
        const bool out = level.current_quantity <= 0;
        store::NewStockAlert w;
        w.business_id = level.business_id;
        w.outlet_id = level.outlet_id;
        w.item_id = level.item_id;
        w.type = out ? "stock.out_of_stock" : "stock.low";
        w.severity = out ? "critical" : "warning";
        // The type is part of the key, so stock falling from 2 to 0 changes the condition: the
        // "stock.low" row is resolved and a "stock.out_of_stock" row raised in the same pass.
        w.dedupe_key = w.type + ":" + level.outlet_id + ":" + level.item_id;
        nlohmann::json params = {{"item_id", level.item_id},           {"item_name", level.item_name},
                                 {"outlet_id", level.outlet_id},       {"quantity", level.current_quantity},
                                 {"min_quantity", level.min_quantity}, {"unit", level.unit}};
        w.params = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // make_pair copies both strings, and w is moved from only inside emplace, so the key is
        // complete whatever the order of the arguments.
        wanted.emplace(std::make_pair(w.business_id, w.dedupe_key), std::move(w));
    }
    // These point into open and wanted, which must stay unchanged until the writes below are done.
    std::vector<const store::NewStockAlert*> to_raise;
    std::vector<const store::OpenAlert*> to_resolve;
    std::set<std::pair<std::string, std::string>> raised_keys;
    // Dismissed but unresolved alerts are in this list too, so a dismissed condition is not raised
    // again while it lasts.
    for (const store::OpenAlert& alert : open) {
        const auto key = std::make_pair(alert.business_id, alert.dedupe_key);
        if (wanted.contains(key)) raised_keys.insert(key);
        else to_resolve.push_back(&alert);
    }
    // A condition that already has its row is left alone, so that row keeps the quantity from the
    // time it was raised even if stock falls further.
    for (const auto& [key, w] : wanted) {
        if (!raised_keys.contains(key)) to_raise.push_back(&w);
    }
    // The usual quiet pass ends here without taking the writer lock a second time; claimed stays
    // true.
    if (to_raise.empty() && to_resolve.empty()) return outcome;

    const std::string stamp = base::format_rfc3339_millis(now);
    std::set<std::string> changed_businesses;
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto& conn = tx->conn();
    for (const store::OpenAlert* alert : to_resolve) {
        auto r = store::resolve(conn, alert->id, stamp);
        if (!r) return std::unexpected(std::move(r.error()));
        // Adds 0 if the row was resolved or removed between the read and this write, so the count
        // holds real changes only.
        outcome.resolved += *r;
        if (*r > 0) changed_businesses.insert(alert->business_id);
    }
    for (const store::NewStockAlert* w : to_raise) {
        // Only conditions without an unresolved row (live or dismissed) at the
        // read get here, and passes do not overlap (the claim); the live
        // dedupe index still keeps a second live row out.
        auto r = store::raise_stock_alert(conn, base::new_uuid_v4(), *w, stamp);
        if (!r) return std::unexpected(std::move(r.error()));
        outcome.raised += *r;
        if (*r > 0) changed_businesses.insert(w->business_id);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    // The set gives each business one refresh, however many of its alerts changed.
    for (const auto& business : changed_businesses) publish_refresh(state, business);
    return outcome;
}

}  // namespace plivon::notifications
