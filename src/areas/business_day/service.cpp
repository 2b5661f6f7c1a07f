// Sessions: the stale-day close, today's session, the hand opening and the
// session reads.

#include "areas/business_day/service.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/business_day/records.hpp"
#include "areas/business_day/store.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/inventory/service.hpp"
#include "audit/audit.hpp"
#include "base/ids.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"
#include "time/clock_guard.hpp"

namespace plivon::business_day {
namespace {

using outbox::Entity;
using outbox::Op;

}  // namespace

// ---------------------------------------------------------------------------
// Stale days

std::expected<std::int64_t, db::DbError> close_stale_open_sessions_tx(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view today,
    std::string_view now, const std::optional<std::string>& actor_id, const std::optional<std::string>& closer_id,
    StaleLeftovers leftovers) {
    // Works inside the caller's transaction in four passes: find the stale sessions, decide for
    // each date who closes it, settle the stock per date, then close each session with its audit
    // entry and sync record. An error can leave some of these writes done, so the caller must not
    // commit after one.
    auto stale = store::stale_sessions(conn, business_id, outlet_id, today);
    if (!stale) return std::unexpected(std::move(stale.error()));
    // The usual case costs this one query.
    if (stale->empty()) return 0;

    // Who closes each date: the closer, where the date has no unresolved bill.
    std::map<std::string, std::optional<std::string>> closed_by;
    std::vector<std::string> dates;  // first seen, so oldest first
    for (const store::StaleSession& s : *stale) {
        // Several sessions can share a date, but bills and stock belong to the day, so each date
        // is decided and settled once. Sessions dated 1, 1 and 2 May give two entries in `dates`,
        // while three rows are closed and 3 is returned.
        if (closed_by.contains(s.business_date)) continue;
        std::optional<std::string> who;
        // Without a closer the bills are not looked at, and every date is closed automatically.
        if (closer_id) {
            auto unpaid = day_unpaid_totals(conn, business_id, outlet_id, s.business_date);
            if (!unpaid) return std::unexpected(std::move(unpaid.error()));
            // Unpaid bills do not stop a stale day from closing; they only keep the closer's name
            // off it. With a closer given, a date with 0 unpaid bills is closed in that name, and
            // one with 2 has no closer.
            if (unpaid->unpaid_count <= 0) who = closer_id;
        }
        closed_by.emplace(s.business_date, std::move(who));
        dates.push_back(s.business_date);
    }

    // The stock steps need an instant; the stored texts keep `now` as given.
    const SystemTime instant = base::parse_timestamp(now).value_or(std::chrono::system_clock::now());
    // `keep` gives false and `write_off` gives true at once; only `by_setting` costs a further
    // query.
    bool write_off = leftovers == StaleLeftovers::write_off;
    if (leftovers == StaleLeftovers::by_setting) {
        auto keep = inventory::unclosed_day_writeoff_mode(conn, outlet_id);
        if (!keep) return std::unexpected(std::move(keep.error()));
        // The setting answers whether leftovers are kept, hence the negation.
        write_off = !*keep;
    }

    // Stock first, so that the day's leftovers are settled as the day ended
    // before its session counts as closed: keeping leftovers leaves a day
    // with a closed session alone, so after the sessions it would do nothing.
    for (const std::string& date : dates) {
        if (write_off) {
            const std::optional<std::string>& who = closed_by.at(date);
            // The returned lines are only checked for failure. The view handed over points into
            // `closed_by`, which no longer changes at this stage.
            auto lines = inventory::close_day_stock(conn, business_id, outlet_id, date,
                                                    who ? std::optional<std::string_view>(*who) : std::nullopt,
                                                    instant);
            if (!lines) return std::unexpected(std::move(lines.error()));
        } else {
            if (auto r = inventory::keep_day_leftovers(conn, business_id, outlet_id, date, instant); !r)
                return std::unexpected(std::move(r.error()));
        }
    }

    for (const store::StaleSession& s : *stale) {
        const std::optional<std::string>& who = closed_by.at(s.business_date);
        if (auto r = store::close_session_row(conn, s.id, now, who); !r) return std::unexpected(std::move(r.error()));
        // The action shows whether the day was closed in someone's name or automatically. The
        // actor is recorded either way, so the entry still tells whose request set off an
        // automatic close.
        if (auto r = audit::write_audit_log(conn, {.business_id = std::string(business_id),
                                                   .outlet_id = std::string(outlet_id),
                                                   .entity_type = "session",
                                                   .entity_id = s.id,
                                                   .action = who ? "session_closed" : "session_auto_closed",
                                                   .actor_id = actor_id,
                                                   .created_at = std::string(now)});
            !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = outbox::record_sync_operation(conn, Entity::kBusinessSession, s.id, Op::kUpsert); !r)
            return std::unexpected(std::move(r.error()));
    }
    // Counts sessions, not dates.
    return static_cast<std::int64_t>(stale->size());
}

// The actor is also the closer here, so days without unresolved bills are closed in that person's
// name and the others automatically. Leftover stock is kept whatever the outlet's setting says.
// Runs in the caller's transaction.
std::expected<std::int64_t, db::DbError> auto_close_stale_sessions(db::Connection& conn, std::string_view business_id,
                                                                   std::string_view outlet_id, std::string_view today,
                                                                   std::string_view now,
                                                                   const std::optional<std::string>& actor_id) {
    return close_stale_open_sessions_tx(conn, business_id, outlet_id, today, now, actor_id, actor_id,
                                        StaleLeftovers::keep);
}

// The step that ensure_open_session and open_session run before they look for today's session. It
// names no closer, so older days are closed automatically, and the outlet's setting decides what
// happens to their leftovers. It neither begins nor commits a transaction.
std::expected<void, db::DbError> open_session_guard(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date,
                                                    std::string_view now, const std::optional<std::string>& actor_id) {
    auto closed = close_stale_open_sessions_tx(conn, business_id, outlet_id, business_date, now, actor_id, std::nullopt,
                                               StaleLeftovers::by_setting);
    if (!closed) return std::unexpected(std::move(closed.error()));
    return {};
}

// Only reads, so it needs no write transaction. Without an outlet there is nothing to look for,
// and the answer is false without a query.
std::expected<bool, db::DbError> stale_sessions_left(db::Connection& conn, std::string_view business_id,
                                                     std::string_view outlet_id, const time::BusinessDay& day) {
    if (outlet_id.empty()) return false;
    auto stale = store::stale_sessions(conn, business_id, outlet_id, day.date);
    if (!stale) return std::unexpected(std::move(stale.error()));
    return !stale->empty();
}

// Begins and commits a write transaction of its own, unlike the guard it calls. Call it before
// opening a write transaction, not from within one: the two would be on different connections and
// the inner one would wait for a lock the outer one holds.
std::expected<void, db::DbError> close_stale_sessions_now(const runtime::AppState& state, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view actor_id,
                                                          const time::BusinessDay& day) {
    if (outlet_id.empty()) return {};
    {
        // Most calls find nothing stale: a read settles that without queueing
        // for the write lock. Whatever turns stale after this look is closed
        // by the next call, or by the guard the caller's own transaction runs.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto stale = stale_sessions_left(**conn, business_id, outlet_id, day);
        if (!stale) return std::unexpected(std::move(stale.error()));
        if (!*stale) return {};
    }
    // The guard searches again under the lock, so if another call closed the sessions since the
    // look above, it finds none and the commit changes nothing.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = open_session_guard(tx->conn(), business_id, outlet_id, day.date, base::format_rfc3339_millis(day.now),
                                    std::string(actor_id));
        !r)
        return std::unexpected(std::move(r.error()));
    return tx->commit();
}

// ---------------------------------------------------------------------------
// Today's session

std::expected<std::optional<std::string>, db::DbError> find_session_for_day(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view outlet_id,
                                                                            std::string_view business_date) {
    return store::session_for_day(conn, business_id, outlet_id, business_date);
}

// Gives today's session, opening one if need be, inside the caller's transaction. The result
// always holds the date, but session_id stays empty when the outlet's mode does not let the till
// open a day, so callers must check it. `day` supplies both date and instant; the clock is not
// read again here.
std::expected<OpenSession, db::DbError> ensure_open_session(db::Connection& conn, std::string_view actor_id,
                                                            std::string_view business_id, std::string_view outlet_id,
                                                            const time::BusinessDay& day) {
    const std::string& today = day.date;
    const std::optional<std::string> actor{std::string(actor_id)};
    if (auto r = time::record_device_clock_behind(conn, actor, business_id, outlet_id, today, day.now); !r)
        return std::unexpected(std::move(r.error()));
    const std::string now = base::format_rfc3339_millis(day.now);
    // Comes before the lookup, so older days are closed even when today's session already exists
    // or may not be opened.
    if (auto r = open_session_guard(conn, business_id, outlet_id, today, now, actor); !r)
        return std::unexpected(std::move(r.error()));

    OpenSession result{std::nullopt, today};
    auto found = find_session_for_day(conn, business_id, outlet_id, today);
    if (!found) return std::unexpected(std::move(found.error()));
    // A session that already exists is used whatever the outlet's mode; the mode matters only when
    // one would have to be created.
    if (*found) {
        result.session_id = std::move(**found);
        return result;
    }
    // Two optionals are nested inside the expected, and an empty one at either level counts as no
    // value. So "single" and no value lead to the insert, while "Single" or any other text returns
    // the result without a session id.
    auto mode = store::outlet_eod_mode(conn, outlet_id, business_id);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // Only the exact text "single" (or no value) lets the till open a day.
    if (*mode && **mode && ***mode != "single") return result;

    // The fields are positional: id, business, outlet, date, shift name, opening time, opener.
    // Nobody has named a shift on this path, so it gets a fixed name.
    store::NewSession session{base::new_uuid_v4(),
                              std::string(business_id),
                              std::string(outlet_id),
                              today,
                              std::string("Full Day"),
                              now,
                              actor};
    if (auto r = store::insert_session(conn, session); !r) return std::unexpected(std::move(r.error()));
    // Needs session.id, so it has to run before the id is moved into the result.
    if (auto r = outbox::record_sync_operation(conn, Entity::kBusinessSession, session.id, Op::kUpsert); !r)
        return std::unexpected(std::move(r.error()));
    result.session_id = std::move(session.id);
    return result;
}

// ---------------------------------------------------------------------------
// Routes: opening by hand and the reads

std::expected<OpenedSession, common::Error> open_session(runtime::AppState& state, const access::Claims& caller,
                                                         const OpenSessionRequest& request) {
    // A device tied to an outlet may open a day only there. One without such a tie skips this
    // check and relies on the test below that the outlet belongs to the caller's business.
    if (access::device_outlet_id(state)) {
        if (auto own = access::ensure_own_outlet(state, request.outlet_id); !own)
            return std::unexpected(common::outlet_refusal(own.error()));
    }
    const std::string& outlet_id = request.outlet_id;
    // Made here because the insert, the sync record and the read after the commit all need it. It
    // goes unused when the day already has an open session.
    std::string session_id = base::new_uuid_v4();
    // One instant gives both the date and the opening time, so a day opened
    // at midnight is never stamped with a time of the day before.
    const SystemTime at = state.clock.now();
    const std::string opened_at = base::format_rfc3339_millis(at);

    // Ownership and date are settled on a plain connection, so a request that will be refused
    // never takes the write lock.
    std::string today;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(common::Error::database(conn.error()));
        // A day is opened only for an outlet of the caller's business.
        auto ours = access::is_business_outlet(**conn, outlet_id, caller.business_id);
        if (!ours) return std::unexpected(common::Error::database(ours.error()));
        if (!*ours) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
        auto date = time::current_business_date(**conn, outlet_id, caller.business_id, at);
        if (!date) return std::unexpected(common::Error::database(date.error()));
        today = std::move(*date);
    }
    // The request cannot choose a day; a date in it is only compared. If the outlet's date is
    // 2024-05-02, then 2024-05-01 is refused, and leaving the field out opens 2024-05-02.
    if (request.business_date && *request.business_date != today)
        return std::unexpected(common::Error::invalid("business_date must be the outlet's current business date"));

    {
        // The write lock covers both the search for an open session and the insert. Of two
        // requests arriving together, the second waits, finds the first one's session and returns
        // it, so no duplicate is created.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto& conn = tx->conn();
        if (auto r = open_session_guard(conn, caller.business_id, outlet_id, today, opened_at, caller.sub); !r)
            return std::unexpected(common::Error::database(r.error()));
        auto existing = store::open_session_of_day(conn, caller.business_id, outlet_id, today);
        if (!existing) return std::unexpected(common::Error::database(existing.error()));
        if (*existing) {
            // The stale-day closes above are kept.
            if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
            // `false` tells the route that nothing was created, which makes it answer 200.
            return OpenedSession{std::move(**existing), false};
        }
        store::NewSession session{session_id,         caller.business_id, outlet_id, today,
                                  request.shift_name, opened_at,          caller.sub};
        if (auto r = store::insert_session(conn, session); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = outbox::record_sync_operation(conn, Entity::kBusinessSession, session_id, Op::kUpsert); !r)
            return std::unexpected(common::Error::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }
    // The reply is read back from the table, as NewSession lacks some of the fields a till gets,
    // the status among them. The lookup by id alone is enough, since this call has just written
    // the row.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::session_by_id(**conn, session_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    return OpenedSession{std::move(**row), true};
}

std::expected<std::vector<BusinessSession>, common::Error> list_sessions(runtime::AppState& state,
                                                                         const access::Claims& caller,
                                                                         const OutletStatusDateParams& params) {
    // The business always comes from the token; the query's filters have no field for it and so
    // can only narrow the list within that business.
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto rows = store::list_sessions(**conn, caller.business_id, params);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    return std::move(*rows);
}

std::expected<BusinessSession, common::Error> get_active_session(runtime::AppState& state, const access::Claims& caller,
                                                                 const OutletStatusDateParams& params) {
    // The query's outlet, even an empty one, before the token's.
    const std::optional<std::string>& outlet = params.outlet_id ? params.outlet_id : caller.outlet_id;
    // Refused only when neither the query nor the token names an outlet. An empty text in the
    // query passes this test and goes to the lookup as it is.
    if (!outlet) return std::unexpected(common::Error::invalid("outlet_id is required"));
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::active_session(**conn, caller.business_id, *outlet);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    // Having no active session is an ordinary state for an outlet, but it is reported as not found
    // and not as an empty success.
    if (!*row) return std::unexpected(common::Error::not_found("No active session found"));
    return std::move(**row);
}

std::expected<BusinessSession, common::Error> get_session(runtime::AppState& state, const access::Claims& caller,
                                                          std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    // The lookup takes the business along with the id, so another business's session gives the
    // same "not found" as an id that does not exist.
    auto row = store::session_of_business(**conn, id, caller.business_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    if (!*row) return std::unexpected(common::Error::not_found("Session not found"));
    return std::move(**row);
}

}  // namespace plivon::business_day
