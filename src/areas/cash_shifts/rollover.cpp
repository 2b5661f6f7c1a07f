// The morning prompt: what was left open from earlier days, the rollover
// that counts and locks it, and "Later", which only records who put it off.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/money.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::cash_shifts {
namespace {

using common::Error;

// A stock line counts only while something is left of it.
void drop_empty_lines(std::vector<inventory::DayEndStockLine>& lines) {
    // Only an exact zero is dropped, so a line that ended the day below zero stays in the list.
    std::erase_if(lines, [](const inventory::DayEndStockLine& l) { return l.at_day_end == 0; });
}

// Builds the view of one stale drawer from several lookups and gives up on the first that fails.
// It takes its own pooled connection, which is why rollover_status lets go of its connection
// before calling this in a loop.
std::expected<DrawerSummary, db::DbError> summarise_drawer(runtime::AppState& state, const access::Claims& claims,
                                                           const StaffCashShift& s, std::string_view today) {
    DrawerSummary d;
    d.id = s.id;
    d.business_date = s.business_date;
    d.opened_at = s.opened_at;
    d.opening_cash = s.opening_cash;
    d.float_source = s.float_source;
    d.staff_id = s.staff_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    db::Connection& c = conn->get();
    // The cash figures are worked out here for the given business date, not taken from the shift
    // row, and the first-count check further down needs the expected amount from them.
    auto figures = drawer_figures(c, claims.business_id, s, today);
    if (!figures) return std::unexpected(std::move(figures.error()));
    auto unpaid = unpaid_for_shift(c, claims.business_id, s, today);
    if (!unpaid) return std::unexpected(std::move(unpaid.error()));
    d.unpaid_total = unpaid->total;
    d.unpaid_count = unpaid->count;
    auto holder = store::staff_name_code(c, s.staff_id);
    if (!holder) return std::unexpected(std::move(holder.error()));
    d.staff_name = std::move(holder->staff_name);
    d.staff_code = std::move(holder->staff_code);
    auto closed = store::day_closed(c, s);
    if (!closed) return std::unexpected(std::move(closed.error()));
    // Two layers: the lookup can fail, or succeed and find no closing. With no closing, both
    // day_closed fields stay as they were initialised.
    if (*closed) {
        d.day_closed_at = (*closed)->closed_at;
        d.day_closed_by_till = (*closed)->by_till;
    }
    d.cash_sales = figures->cash_sales;
    d.petty_cash_net = figures->petty_cash_net;
    d.expected_closing_cash = figures->expected;
    // An earlier count is shown only while effective_first_count still accepts it against the
    // expected cash. Leaving first_counted_cash unset has an effect beyond display:
    // rollover_status reads it on the newest drawer to decide whether the figures are hidden.
    const bool stands = effective_first_count(s, figures->expected);
    if (stands) d.first_counted_cash = s.first_counted_cash;
    // The same verdict goes into the name lookup, so the amount and the person who counted it are
    // judged alike.
    auto counter = first_counter_name(stands, c, claims, s);
    if (!counter) return std::unexpected(std::move(counter.error()));
    d.first_counted_by = std::move(*counter);
    return d;
}

// Measured in bytes, since it is passed to substr. A shorter or empty reason passes whole, because
// substr from position 0 clamps the length.
constexpr std::size_t kLoggedReasonLength = 200;

// "+40.00", "-12.50", "+0.00": the variance always shows its sign.
std::string signed_money(double v) {
    std::string text = base::money_text(v);
    // Only the plus has to be added here; a negative amount already arrives with its minus.
    return text.starts_with('-') ? text : "+" + text;
}

}  // namespace

// Returns one entry for each date, in the order given, even when nothing blocks that date. Callers
// rely on this: rollover_status passes a single date and takes the front entry. A date given twice
// would come back twice, so duplicates must be removed beforehand. One failed query discards the
// whole result.
std::expected<std::vector<DayCloseBlockers>, db::DbError> day_close_blockers(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             const std::vector<std::string>& dates) {
    std::vector<DayCloseBlockers> out;
    out.reserve(dates.size());
    for (const std::string& date : dates) {
        DayCloseBlockers b;
        b.business_date = date;
        auto bills = store::bill_blockers(conn, business_id, outlet_id, date);
        if (!bills) return std::unexpected(std::move(bills.error()));
        // No row for the date leaves the unpaid and carried figures at their initial values.
        if (*bills) {
            b.unpaid_total = (*bills)->unpaid_total;
            b.unpaid_count = (*bills)->unpaid_count;
            b.carried_total = (*bills)->carried_total;
            b.carried_count = (*bills)->carried_count;
        }
        auto skipped = store::uncounted_drawers(conn, business_id, outlet_id, date);
        if (!skipped) return std::unexpected(std::move(skipped.error()));
        for (store::UncountedRow& row : *skipped) {
            // The reason starts as "other" and is replaced only by one of the three codes tested
            // below. A drawer with no closed_reason becomes an empty string, matches none of them
            // and is reported as "other".
            SkippedCount sc{std::move(row.staff_name), std::move(row.staff_code), "other", std::nullopt, std::nullopt};
            const std::string reason = row.closed_reason.value_or("");
            if (reason == kClosedCountSkipped || reason == kClosedIdleAutoLocked || reason == kClosedNextDayRollover)
                sc.reason = reason;
            // The explanation and the person belong to a deliberately skipped count. For an idle
            // lock or a next-day rollover both stay empty, even if the row holds values.
            if (reason == kClosedCountSkipped) {
                sc.skip_reason = std::move(row.count_skip_reason);
                sc.skipped_by = std::move(row.skipped_by);
            }
            b.uncounted_drawers.push_back(std::move(sc));
        }
        auto open = store::open_drawer_holders(conn, business_id, outlet_id, date);
        if (!open) return std::unexpected(std::move(open.error()));
        b.open_drawers = std::move(*open);
        out.push_back(std::move(b));
    }
    return out;
}

// Gathers what the morning prompt shows and writes nothing itself. The business date is read once
// and handed to each later step, so stale drawers, sessions and stock are all measured against the
// same day.
std::expected<DayStatus, Error> rollover_status(runtime::AppState& state, const access::Claims& claims) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    DayStatus status;
    auto today = time::current_business_date_pooled(*state.pool, outlet_id, business_id, state.clock.now());
    if (!today) return std::unexpected(Error::database(today.error()));
    status.current_business_date = *today;

    std::vector<StaffCashShift> stale;
    {
        // The inner scope gives this connection back before the loop below, where summarise_drawer
        // acquires one per drawer. Without it a single request would hold two at a time.
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(Error::database(conn.error()));
        // Newest first matters for the hiding rule below, which looks at the front of the list.
        auto newest_first = store::stale_open_shifts(**conn, business_id, outlet_id, *today,
                                                     store::Order::newest_first);
        if (!newest_first) return std::unexpected(Error::database(newest_first.error()));
        stale = std::move(*newest_first);
        auto blind = hide_expected_cash(conn->get(), business_id);
        if (!blind) return std::unexpected(Error::database(blind.error()));
        status.blind_count = *blind;
    }
    for (const StaffCashShift& s : stale) {
        auto summary = summarise_drawer(state, claims, s, *today);
        if (!summary) return std::unexpected(Error::database(summary.error()));
        status.stale_shifts.push_back(std::move(*summary));
    }
    // Under blind counting the figures stay hidden until the newest stale drawer has a standing
    // first count. With Monday and Tuesday left open, a count on Tuesday's drawer reveals both,
    // while a count on Monday's alone reveals neither. With no stale drawers the flag is false,
    // and the empty check also protects front().
    status.figures_hidden = status.blind_count && !status.stale_shifts.empty() &&
                            !status.stale_shifts.front().first_counted_cash;
    if (status.figures_hidden) {
        // Every drawer loses these figures, not just the newest, because one count covers them all
        // and an older drawer's expected cash would give part of the answer away. Opening cash and
        // unpaid totals remain visible.
        for (DrawerSummary& d : status.stale_shifts) {
            d.cash_sales.reset();
            d.petty_cash_net.reset();
            d.expected_closing_cash.reset();
        }
    }
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    db::Connection& c = conn->get();
    auto sessions = store::stale_sessions(c, business_id, outlet_id, *today);
    if (!sessions) return std::unexpected(Error::database(sessions.error()));
    status.stale_sessions = std::move(*sessions);

    auto stock = inventory::days_waiting_to_close(c, business_id, outlet_id, *today);
    if (!stock) return std::unexpected(Error::database(stock.error()));
    // Only the lines are filtered; a day whose lines all drop out is still reported as waiting to
    // close.
    for (auto& day : *stock) drop_empty_lines(day.items);
    status.stale_stock = std::move(*stock);

    std::vector<std::string> dates;
    dates.reserve(status.stale_sessions.size() + stale.size());
    for (const auto& s : status.stale_sessions) dates.push_back(s.business_date);
    for (const auto& s : stale) {
        // A drawer without a business date is still listed among the stale shifts but adds no day
        // to check for blockers.
        if (s.business_date) dates.push_back(*s.business_date);
    }
    // Sorting puts equal dates side by side, which std::unique needs. Sessions on the 12th and
    // 13th plus two drawers on the 13th give four entries, reduced to the 12th and the 13th.
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    auto days = day_close_blockers(c, business_id, outlet_id, dates);
    if (!days) return std::unexpected(Error::database(days.error()));
    status.stale_days = std::move(*days);

    auto daily = store::has_daily_items(c, business_id);
    if (!daily) return std::unexpected(Error::database(daily.error()));
    status.has_daily_items = *daily;
    auto today_blockers = day_close_blockers(c, business_id, outlet_id, {*today});
    if (!today_blockers) return std::unexpected(Error::database(today_blockers.error()));
    // One date went in, so a successful result holds exactly one entry and front() is valid.
    status.today = std::move(today_blockers->front());
    auto left = inventory::day_leftovers(c, business_id, outlet_id, *today, state.clock.now());
    if (!left) return std::unexpected(Error::database(left.error()));
    drop_empty_lines(*left);
    status.today_stock = {*today, std::move(*left)};
    auto keeps = inventory::unclosed_day_writeoff_mode(c, outlet_id);
    if (!keeps) return std::unexpected(Error::database(keeps.error()));
    status.till_close_keeps_leftovers = *keeps;
    return status;
}

// Locks each drawer left open from earlier days against one physical count, then opens today's
// drawer with the cash that was not banked. The writes share one transaction, so an error midway
// leaves no drawer locked on its own. Two refusals near the end, a shift already open today and a
// login without a staff member, commit first: the caller gets an error, yet the earlier days stay
// locked.
std::expected<StaffCashShift, Error> rollover_cash_shifts(runtime::AppState& state, const access::Claims& claims,
                                                          const RolloverRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    // The finite check is needed besides the sign check, since positive infinity would pass v >=
    // 0.
    const auto finite_non_negative = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!finite_non_negative(request.counted_cash) ||
        (request.banked_amount && !finite_non_negative(*request.banked_amount)))
        return std::unexpected(Error::invalid("Amounts cannot be negative"));
    const double banked = request.banked_amount.value_or(0.0);
    // Banking the full count is allowed and opens today's drawer with zero; without this check the
    // opening cash could turn negative.
    if (banked > request.counted_cash) return std::unexpected(Error::invalid("Cannot bank more than was counted"));
    // The clock is read once, so the business day and the timestamps written below come from the
    // same instant.
    const auto at = state.clock.now();
    const std::string now = base::format_rfc3339_millis(at);

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    // One reading of the business day for the whole rollover.
    auto reading = time::read_business_day(conn, outlet_id, business_id, at);
    if (!reading) return std::unexpected(Error::database(reading.error()));
    // Sessions of earlier days are closed before today's is ensured, using the same reading for
    // both steps.
    if (auto r = business_day::auto_close_stale_sessions(conn, business_id, outlet_id, reading->date, now, claims.sub);
        !r)
        return std::unexpected(Error::database(r.error()));
    auto day = business_day::ensure_open_session(conn, claims.sub, business_id, outlet_id, *reading);
    if (!day) return std::unexpected(Error::database(day.error()));
    const std::string& today = day->business_date;
    if (auto refusal = guard_device_clock(state, *tx, claims, outlet_id, today)) return std::unexpected(*refusal);

    // Oldest first is required: back() must be the latest drawer, and sales, expected, shares,
    // declared and notes are all indexed in this order.
    auto stale = store::stale_open_shifts(conn, business_id, outlet_id, today, store::Order::oldest_first);
    if (!stale) return std::unexpected(Error::database(stale.error()));
    const std::size_t n = stale->size();
    auto caller = caller_staff_id(conn, claims);
    if (!caller) return std::unexpected(Error::database(caller.error()));
    // With nothing stale, n is 0: the locking block is skipped, the expected total stays 0, and
    // the function goes on to open today's drawer.
    std::vector<double> sales(n), expected(n);
    double total_expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // All drawers are worked out before the first is written, because the split needs the full
        // list of expected amounts.
        auto f = drawer_figures(conn, business_id, (*stale)[i], today);
        if (!f) return std::unexpected(Error::database(f.error()));
        sales[i] = f->cash_sales;
        expected[i] = f->expected;
        total_expected += f->expected;
    }
    if (n > 0) {
        // The cash was counted as one pile, so the split gives each drawer its own counted and
        // banked share, matched to expected by index.
        const auto shares = split_drawer_count(expected, request.counted_cash, request.banked_amount);
        std::vector<double> declared(n);
        for (std::size_t i = 0; i < n; ++i) declared[i] = shares[i].counted;
        auto notes = counted_together_notes(conn, *stale, expected, declared, request.counted_cash);
        if (!notes) return std::unexpected(Error::database(notes.error()));
        const StaffCashShift& latest = stale->back();
        const bool latest_stands = effective_first_count(latest, expected.back());
        std::string counted_by = *caller;
        // The first counter keeps the credit only when the rollover count equals the standing
        // first count. If Ana's count was 480 and 480 is entered now, her id is used; if 475 is
        // entered, the caller's is. The result goes on every drawer locked here. latest_stands is
        // tested first because the amount is dereferenced right after.
        if (latest_stands && same_money(*latest.first_counted_cash, request.counted_cash) && latest.counted_by)
            counted_by = *latest.counted_by;
        for (std::size_t i = 0; i < n; ++i) {
            const StaffCashShift& s = (*stale)[i];
            const bool is_latest = i + 1 == n;
            const bool stands = effective_first_count(s, expected[i]);
            std::optional<double> first_cash = s.first_counted_cash;
            std::optional<std::string> first_at = s.first_counted_at;
            std::optional<double> first_expected = s.first_count_expected;
            // A standing first count on the latest drawer was taken over the whole pile, so it is
            // split the same way and only this drawer's share is stored; its original time and
            // expected amount are kept. Without a standing count, the latest drawer's share of
            // this count becomes its first count. An older drawer keeps its first count if it
            // stands and has it cleared otherwise.
            if (is_latest && stands) {
                const auto own = split_drawer_count(expected, *s.first_counted_cash, std::nullopt);
                first_cash = own.back().counted;
            } else if (is_latest) {
                first_cash = declared[i];
                first_at = now;
                first_expected = expected[i];
            } else if (!stands) {
                first_cash.reset();
                first_at.reset();
                first_expected.reset();
            }
            // Starts from the row as read, so fields not assigned below keep their values.
            StaffCashShift locked = s;
            locked.cash_sales = sales[i];
            locked.expected_closing_cash = expected[i];
            locked.declared_closing_cash = declared[i];
            // Null and zero differ here: a share that does not record banking stores no amount,
            // while one that does may store zero.
            locked.banked_amount = shares[i].records_banked ? std::optional<double>(shares[i].banked) : std::nullopt;
            locked.locked_at = now;
            // Only the latest drawer is marked as counted; the older ones are marked as counted
            // together with it.
            locked.closed_reason = std::string(is_latest ? kClosedRolloverCounted : kClosedRolloverCountedTogether);
            locked.first_counted_cash = first_cash;
            locked.first_counted_at = std::move(first_at);
            locked.first_count_expected = first_expected;
            locked.counted_by = counted_by;
            locked.count_note = (*notes)[i];
            locked.updated_at = now;
            // Each drawer is written, audited and recorded before the next one is touched, and a
            // failure in any of these steps returns before the commit.
            if (auto r = store::write_rollover_lock(conn, locked); !r)
                return std::unexpected(Error::database(r.error()));
            if (auto r = audit_shift(conn, business_id, outlet_id, kAuditEntityCashShift, s.id, kActionRolloverCounted,
                                     claims.sub, now);
                !r)
                return std::unexpected(Error::database(r.error()));
            if (auto r = record_shift(conn, s.id); !r) return std::unexpected(Error::database(r.error()));
        }
    }

    // Checked after the locking on purpose of order: the commit below keeps the earlier days
    // closed even though no new drawer is opened, and the conflict carries the id of the shift
    // already open.
    auto existing = store::open_shift_of_day(conn, business_id, outlet_id, today);
    if (!existing) return std::unexpected(Error::database(existing.error()));
    if (*existing) {
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
        return std::unexpected(
            Error::conflict("A shift is already open for today at this outlet").with("shift_id", (*existing)->id));
    }
    // A note sent by the caller is used as it is, even an empty one. Otherwise one is composed:
    // 500 counted against 512.50 expected with 300 banked gives a variance of -12.50, and the
    // drawer below opens with 200.
    const std::string note = request.note
                                 ? *request.note
                                 : fmt::format("Rollover: counted {} against expected {} (variance {}); banked {}.",
                                               base::money_text(request.counted_cash), base::money_text(total_expected),
                                               signed_money(request.counted_cash - total_expected),
                                               base::money_text(banked));
    auto staff_id = store::staff_id_for_subject(conn, business_id, claims.sub);
    if (!staff_id) return std::unexpected(Error::database(staff_id.error()));
    // A drawer needs a staff member, so without one nothing is opened, but the commit keeps the
    // count of the earlier days, as the message tells the user.
    if (!*staff_id) {
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
        return std::unexpected(
            Error::invalid("This login is not linked to a staff member. The previous day was counted and closed; "
                           "sign in with a staff PIN to open today's drawer."));
    }
    StaffCashShift opened = new_drawer(business_id, outlet_id, *day, std::move(**staff_id), now);
    opened.opening_cash = request.counted_cash - banked;
    opened.float_source = std::string(kFloatCounted);
    opened.discrepancy_note = note;
    if (auto r = insert_drawer(conn, opened); !r) return std::unexpected(Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    // Runs after the commit, so a failure to read the row back returns an error although the
    // rollover has been stored.
    return read_shift_back(state, opened.id);
}

// Putting the prompt off changes no drawer or session here. It adds an audit entry for each stale
// one, and since they remain open, the next rollover_status can list them again.
std::expected<DismissRolloverResult, Error> dismiss_rollover(runtime::AppState& state, const access::Claims& claims,
                                                             const DismissRolloverRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    auto today = time::current_business_date(conn, outlet_id, business_id, state.clock.now());
    if (!today) return std::unexpected(Error::database(today.error()));
    // Uses the same stale lookup as the rollover, so the dismissal is recorded for the drawers
    // that a rollover at this point would lock.
    auto drawers = store::stale_open_shifts(conn, business_id, outlet_id, *today, store::Order::oldest_first);
    if (!drawers) return std::unexpected(Error::database(drawers.error()));
    auto sessions = store::stale_session_ids(conn, business_id, outlet_id, *today);
    if (!sessions) return std::unexpected(Error::database(sessions.error()));
    for (const StaffCashShift& s : *drawers) {
        if (auto r = audit_shift(conn, business_id, outlet_id, kAuditEntityCashShift, s.id, kActionRolloverDismissed,
                                 claims.sub, now);
            !r)
            return std::unexpected(Error::database(r.error()));
    }
    // Sessions are audited under their own entity and action names, which keeps them apart from
    // the drawer entries written above.
    for (const std::string& session : *sessions) {
        if (auto r = audit_shift(conn, business_id, outlet_id, "session", session, "session_rollover_dismissed",
                                 claims.sub, now);
            !r)
            return std::unexpected(Error::database(r.error()));
    }
    // The reason is the caller's own text: quoted and cut short before it
    // reaches the log.
    if (request.reason)
        log::info(log::target::kCashShifts, "Shift rollover dismissed outlet_id={} reason={}", outlet_id,
                  base::debug_quoted(std::string_view(*request.reason).substr(0, kLoggedReasonLength)));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    // Both counts may be zero; having nothing to put off is still a success.
    return DismissRolloverResult{drawers->size(), sessions->size(), *today};
}

}  // namespace plivon::cash_shifts
