// The morning prompt: what was left open from earlier days, the rollover
// that counts and locks it, and "Later", which only records who put it off.

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/support.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/transaction.hpp"
#include "time/business_time.hpp"

namespace plivon::cash_shifts {
namespace {

using common::Error;

struct BillBlockers {
    double unpaid_total = 0;
    std::int64_t unpaid_count = 0;
    double carried_total = 0;
    std::int64_t carried_count = 0;
};
BOOST_DESCRIBE_STRUCT(BillBlockers, (), (unpaid_total, unpaid_count, carried_total, carried_count))

struct SkippedRow {
    std::optional<std::string> staff_name;
    std::optional<std::string> staff_code;
    std::optional<std::string> closed_reason;
    std::optional<std::string> count_skip_reason;
    std::optional<std::string> skipped_by;
};
BOOST_DESCRIBE_STRUCT(SkippedRow, (), (staff_name, staff_code, closed_reason, count_skip_reason, skipped_by))

struct DayClosedRow {
    std::string closed_at;
    bool by_till = false;
};
BOOST_DESCRIBE_STRUCT(DayClosedRow, (), (closed_at, by_till))

// A stock line counts only while something is left of it.
void drop_empty_lines(std::vector<inventory::DayEndStockLine>& lines) {
    std::erase_if(lines, [](const inventory::DayEndStockLine& l) { return l.at_day_end == 0; });
}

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
    auto figures = drawer_figures(c, claims.business_id, s, today);
    if (!figures) return std::unexpected(std::move(figures.error()));
    auto unpaid = unpaid_for_shift(c, claims.business_id, s, today);
    if (!unpaid) return std::unexpected(std::move(unpaid.error()));
    d.unpaid_total = unpaid->total;
    d.unpaid_count = unpaid->count;
    auto holder = staff_name_code(c, s.staff_id);
    if (!holder) return std::unexpected(std::move(holder.error()));
    d.staff_name = std::move(holder->staff_name);
    d.staff_code = std::move(holder->staff_code);
    auto closed = c.query_one<DayClosedRow>(
        "SELECT closed_at, closed_by IS NULL AS by_till FROM business_sessions WHERE status = 'closed' "
        "AND closed_at IS NOT NULL AND (id = ? OR (? IS NULL AND business_id = ? AND outlet_id = ? "
        "AND business_date = ?)) ORDER BY closed_at DESC LIMIT 1",
        s.session_id, s.session_id, s.business_id, s.outlet_id, s.business_date);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) {
        d.day_closed_at = (*closed)->closed_at;
        d.day_closed_by_till = (*closed)->by_till;
    }
    d.cash_sales = figures->cash_sales;
    d.petty_cash_net = figures->petty_cash_net;
    d.expected_closing_cash = figures->expected;
    const bool stands = effective_first_count(s, figures->expected);
    if (stands) d.first_counted_cash = s.first_counted_cash;
    auto counter = first_counter_name(stands, c, claims, s);
    if (!counter) return std::unexpected(std::move(counter.error()));
    d.first_counted_by = std::move(*counter);
    return d;
}

constexpr std::size_t kLoggedReasonLength = 200;

// "+40.00", "-12.50", "+0.00": the variance always shows its sign.
std::string signed_money(double v) {
    if (v == 0) v = 0.0;  // no "-0.00"
    return fmt::format("{}{:.2f}", v >= 0 ? "+" : "", v);
}

}  // namespace

std::expected<std::vector<DayCloseBlockers>, db::DbError> day_close_blockers(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             const std::vector<std::string>& dates) {
    std::vector<DayCloseBlockers> out;
    out.reserve(dates.size());
    for (const std::string& date : dates) {
        DayCloseBlockers b;
        b.business_date = date;
        auto bills = conn.query_one<BillBlockers>(
            "SELECT COALESCE(SUM(CASE WHEN deferred_at IS NULL THEN MAX(total_amount - paid_amount, 0.0) END), 0.0) "
            "AS unpaid_total, COALESCE(SUM(deferred_at IS NULL), 0) AS unpaid_count, "
            "COALESCE(SUM(CASE WHEN deferred_at IS NOT NULL THEN MAX(total_amount - paid_amount, 0.0) END), 0.0) "
            "AS carried_total, COALESCE(SUM(deferred_at IS NOT NULL), 0) AS carried_count FROM bills "
            "WHERE business_id = ? AND outlet_id = ? AND business_date = ? AND status IN ('unpaid', 'billed', "
            "'partial') AND deleted_at IS NULL AND cancelled_at IS NULL",
            business_id, outlet_id, date);
        if (!bills) return std::unexpected(std::move(bills.error()));
        if (*bills) {
            b.unpaid_total = (*bills)->unpaid_total;
            b.unpaid_count = (*bills)->unpaid_count;
            b.carried_total = (*bills)->carried_total;
            b.carried_count = (*bills)->carried_count;
        }
        auto skipped = conn.query_all<SkippedRow>(
            "SELECT sm.name AS staff_name, sm.staff_code AS staff_code, scs.closed_reason AS closed_reason, "
            "scs.count_skip_reason AS count_skip_reason, COALESCE((SELECT name FROM staff_members WHERE id = "
            "scs.counted_by), (SELECT name FROM users WHERE id = scs.counted_by)) AS skipped_by "
            "FROM staff_cash_shifts scs LEFT JOIN staff_members sm ON sm.id = scs.staff_id "
            "WHERE scs.business_id = ? AND scs.outlet_id = ? AND scs.business_date = ? AND scs.locked_at IS NOT NULL "
            "AND scs.declared_closing_cash IS NULL ORDER BY scs.locked_at",
            business_id, outlet_id, date);
        if (!skipped) return std::unexpected(std::move(skipped.error()));
        for (SkippedRow& row : *skipped) {
            SkippedCount sc{std::move(row.staff_name), std::move(row.staff_code), "other", std::nullopt, std::nullopt};
            const std::string reason = row.closed_reason.value_or("");
            if (reason == kClosedCountSkipped || reason == kClosedIdleAutoLocked || reason == kClosedNextDayRollover)
                sc.reason = reason;
            if (reason == kClosedCountSkipped) {
                sc.skip_reason = std::move(row.count_skip_reason);
                sc.skipped_by = std::move(row.skipped_by);
            }
            b.uncounted_drawers.push_back(std::move(sc));
        }
        auto open = conn.query_all<common::StaffNameCode>(
            "SELECT sm.name AS staff_name, sm.staff_code AS staff_code FROM staff_cash_shifts scs LEFT JOIN "
            "staff_members sm ON sm.id = scs.staff_id WHERE scs.business_id = ? AND scs.outlet_id = ? AND "
            "scs.business_date = ? AND scs.locked_at IS NULL ORDER BY scs.opened_at",
            business_id, outlet_id, date);
        if (!open) return std::unexpected(std::move(open.error()));
        b.open_drawers = std::move(*open);
        out.push_back(std::move(b));
    }
    return out;
}

std::expected<DayStatus, Error> rollover_status(runtime::AppState& state, const access::Claims& claims) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    DayStatus status;
    auto today = time::current_business_date_pooled(*state.pool, outlet_id, business_id, state.clock.now());
    if (!today) return std::unexpected(db_error(today.error()));
    status.current_business_date = *today;

    auto stale = state.pool->query_all<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
        "AND (business_date IS NULL OR business_date < ?) ORDER BY opened_at DESC",
        business_id, outlet_id, *today);
    if (!stale) return std::unexpected(db_error(stale.error()));
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        auto blind = hide_expected_cash(conn->get(), business_id);
        if (!blind) return std::unexpected(db_error(blind.error()));
        status.blind_count = *blind;
    }
    for (const StaffCashShift& s : *stale) {
        auto summary = summarise_drawer(state, claims, s, *today);
        if (!summary) return std::unexpected(db_error(summary.error()));
        status.stale_shifts.push_back(std::move(*summary));
    }
    status.figures_hidden = status.blind_count && !status.stale_shifts.empty() &&
                            !status.stale_shifts.front().first_counted_cash;
    if (status.figures_hidden) {
        for (DrawerSummary& d : status.stale_shifts) {
            d.cash_sales.reset();
            d.petty_cash_net.reset();
            d.expected_closing_cash.reset();
        }
    }
    auto sessions = state.pool->query_all<common::StaleShift>(
        "SELECT id, business_date, opened_at FROM business_sessions WHERE business_id = ? AND outlet_id = ? "
        "AND status = 'open' AND business_date < ? ORDER BY business_date DESC",
        business_id, outlet_id, *today);
    if (!sessions) return std::unexpected(db_error(sessions.error()));
    status.stale_sessions = std::move(*sessions);

    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    db::Connection& c = conn->get();
    auto stock = inventory::days_waiting_to_close(c, business_id, outlet_id, *today);
    if (!stock) return std::unexpected(db_error(stock.error()));
    for (auto& day : *stock) drop_empty_lines(day.items);
    status.stale_stock = std::move(*stock);

    std::vector<std::string> dates;
    dates.reserve(status.stale_sessions.size() + stale->size());
    for (const auto& s : status.stale_sessions) dates.push_back(s.business_date);
    for (const auto& s : *stale) {
        if (s.business_date) dates.push_back(*s.business_date);
    }
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    auto days = day_close_blockers(c, business_id, outlet_id, dates);
    if (!days) return std::unexpected(db_error(days.error()));
    status.stale_days = std::move(*days);

    auto daily = c.query_scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM items WHERE business_id = ? AND daily_item = 1 AND deleted_at IS NULL)",
        business_id);
    if (!daily) return std::unexpected(db_error(daily.error()));
    status.has_daily_items = *daily;
    auto today_blockers = day_close_blockers(c, business_id, outlet_id, {*today});
    if (!today_blockers) return std::unexpected(db_error(today_blockers.error()));
    status.today = std::move(today_blockers->front());
    auto left = inventory::day_leftovers(c, business_id, outlet_id, *today, state.clock.now());
    if (!left) return std::unexpected(db_error(left.error()));
    drop_empty_lines(*left);
    status.today_stock = {*today, std::move(*left)};
    auto keeps = inventory::unclosed_day_writeoff_mode(c, outlet_id);
    if (!keeps) return std::unexpected(db_error(keeps.error()));
    status.till_close_keeps_leftovers = *keeps;
    return status;
}

std::expected<StaffCashShift, Error> rollover_cash_shifts(runtime::AppState& state, const access::Claims& claims,
                                                          const RolloverRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    const auto finite_non_negative = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!finite_non_negative(request.counted_cash) ||
        (request.banked_amount && !finite_non_negative(*request.banked_amount)))
        return std::unexpected(Error::invalid("Amounts cannot be negative"));
    const double banked = request.banked_amount.value_or(0.0);
    if (banked > request.counted_cash) return std::unexpected(Error::invalid("Cannot bank more than was counted"));
    const auto at = state.clock.now();
    const std::string now = base::format_rfc3339_millis(at);
    const std::string id = base::new_uuid_v4();

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto& conn = tx->conn();
    auto closing_today = time::current_business_date(conn, outlet_id, business_id, at);
    if (!closing_today) return std::unexpected(db_error(closing_today.error()));
    if (auto r = business_day::auto_close_stale_sessions(conn, business_id, outlet_id, *closing_today, now, claims.sub);
        !r)
        return std::unexpected(db_error(r.error()));
    auto day = business_day::ensure_open_session(conn, state, claims.sub, business_id, outlet_id);
    if (!day) return std::unexpected(db_error(day.error()));
    const std::string& today = day->business_date;
    if (auto refusal = guard_device_clock(state, *tx, claims, outlet_id, today)) return std::unexpected(*refusal);

    auto stale = stale_open_shifts(conn, business_id, outlet_id, today);
    if (!stale) return std::unexpected(db_error(stale.error()));
    const std::size_t n = stale->size();
    auto caller = caller_staff_id(conn, claims);
    if (!caller) return std::unexpected(db_error(caller.error()));
    std::vector<double> sales(n), expected(n);
    double total_expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto f = drawer_figures(conn, business_id, (*stale)[i], today);
        if (!f) return std::unexpected(db_error(f.error()));
        sales[i] = f->cash_sales;
        expected[i] = f->expected;
        total_expected += f->expected;
    }
    if (n > 0) {
        const auto shares = split_drawer_count(expected, request.counted_cash, request.banked_amount);
        std::vector<double> declared(n);
        for (std::size_t i = 0; i < n; ++i) declared[i] = shares[i].counted;
        auto notes = counted_together_notes(conn, *stale, expected, declared, request.counted_cash);
        if (!notes) return std::unexpected(db_error(notes.error()));
        const StaffCashShift& latest = stale->back();
        const bool latest_stands = effective_first_count(latest, expected.back());
        std::string counted_by = *caller;
        if (latest_stands && same_money(*latest.first_counted_cash, request.counted_cash) && latest.counted_by)
            counted_by = *latest.counted_by;
        for (std::size_t i = 0; i < n; ++i) {
            const StaffCashShift& s = (*stale)[i];
            const bool is_latest = i + 1 == n;
            const bool stands = effective_first_count(s, expected[i]);
            std::optional<double> first_cash = s.first_counted_cash;
            std::optional<std::string> first_at = s.first_counted_at;
            std::optional<double> first_expected = s.first_count_expected;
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
            const std::optional<double> banked_share = shares[i].records_banked
                                                           ? std::optional<double>(shares[i].banked)
                                                           : std::nullopt;
            auto updated = conn.execute(
                "UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, declared_closing_cash = ?, "
                "banked_amount = ?, locked_at = ?, closed_reason = ?, first_counted_cash = ?, first_counted_at = ?, "
                "first_count_expected = ?, counted_by = ?, count_note = ?, updated_at = ? WHERE id = ? "
                "AND locked_at IS NULL",
                sales[i], expected[i], declared[i], banked_share, now,
                is_latest ? kClosedRolloverCounted : kClosedRolloverCountedTogether, first_cash, first_at,
                first_expected, counted_by, (*notes)[i], now, s.id);
            if (!updated) return std::unexpected(db_error(updated.error()));
            if (auto r = write_shift_audit(conn, business_id, outlet_id, kAuditEntityCashShift, s.id,
                                           kActionRolloverCounted, claims.sub, now);
                !r)
                return std::unexpected(db_error(r.error()));
            if (auto r = record_shift(conn, s.id); !r) return std::unexpected(db_error(r.error()));
        }
    }

    auto existing = open_shift_of_day(conn, business_id, outlet_id, today);
    if (!existing) return std::unexpected(db_error(existing.error()));
    if (*existing) {
        if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
        return std::unexpected(
            Error::conflict("A shift is already open for today at this outlet").with("shift_id", (*existing)->id));
    }
    const std::string note = request.note
                                 ? *request.note
                                 : fmt::format(
                                       "Rollover: counted {:.2f} against expected {:.2f} (variance {}); banked {:.2f}.",
                                       request.counted_cash, total_expected,
                                       signed_money(request.counted_cash - total_expected), banked);
    auto staff_id = staff_id_for_subject(conn, business_id, claims.sub);
    if (!staff_id) return std::unexpected(db_error(staff_id.error()));
    if (!*staff_id) {
        if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
        return std::unexpected(
            Error::invalid("This login is not linked to a staff member. The previous day was counted and closed; "
                           "sign in with a staff PIN to open today's drawer."));
    }
    if (auto r = conn.execute("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, session_id, staff_id, "
                              "business_date, opening_cash, float_source, discrepancy_note, opened_at, created_at, "
                              "updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, 'counted', ?, ?, ?, ?)",
                              id, business_id, outlet_id, day->session_id, **staff_id, today,
                              request.counted_cash - banked, note, now, now, now);
        !r)
        return std::unexpected(db_error(r.error()));
    if (auto r = record_shift(conn, id); !r) return std::unexpected(db_error(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
    return read_shift_back(state, id);
}

std::expected<DismissRolloverResult, Error> dismiss_rollover(runtime::AppState& state, const access::Claims& claims,
                                                             const DismissRolloverRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& business_id = claims.business_id;
    const std::string& outlet_id = *claims.outlet_id;
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto& conn = tx->conn();
    auto today = time::current_business_date(conn, outlet_id, business_id, state.clock.now());
    if (!today) return std::unexpected(db_error(today.error()));
    auto drawers = stale_open_shifts(conn, business_id, outlet_id, *today);
    if (!drawers) return std::unexpected(db_error(drawers.error()));
    auto sessions = conn.query_all<std::string>(
        "SELECT id FROM business_sessions WHERE business_id = ? AND outlet_id = ? AND status = 'open' "
        "AND business_date < ?",
        business_id, outlet_id, *today);
    if (!sessions) return std::unexpected(db_error(sessions.error()));
    for (const StaffCashShift& s : *drawers) {
        if (auto r = write_shift_audit(conn, business_id, outlet_id, kAuditEntityCashShift, s.id,
                                       kActionRolloverDismissed, claims.sub, now);
            !r)
            return std::unexpected(db_error(r.error()));
    }
    for (const std::string& session : *sessions) {
        if (auto r = write_shift_audit(conn, business_id, outlet_id, "session", session, "session_rollover_dismissed",
                                       claims.sub, now);
            !r)
            return std::unexpected(db_error(r.error()));
    }
    // The reason is the caller's own text: quoted and cut short before it
    // reaches the log.
    if (request.reason)
        log::info(log::target::kCashShifts, "Shift rollover dismissed outlet_id={} reason={}", outlet_id,
                  base::debug_quoted(std::string_view(*request.reason).substr(0, kLoggedReasonLength)));
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
    return DismissRolloverResult{drawers->size(), sessions->size(), *today};
}

}  // namespace plivon::cash_shifts
