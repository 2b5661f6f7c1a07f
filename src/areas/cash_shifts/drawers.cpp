// Opening a drawer, the active drawer, the blind count and End Shift.

#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::cash_shifts {
namespace {

using common::Error;

// Stored by open_shift when the request brings neither a counted opening amount nor a note of its
// own.
constexpr std::string_view kDefaultOpeningNote =
    "Float carried from the previous shift's expected cash; drawer not "
    "counted.";
constexpr std::string_view kNotLinked =
    "This login is not linked to a staff member. Sign in with a staff PIN to open a drawer.";
// first_count and end_shift give this one answer for an unknown id, a drawer of another business
// and a drawer already locked, so the caller can't tell these cases apart.
constexpr std::string_view kShiftNotFoundOrLocked = "Shift not found or already locked";
constexpr std::string_view kCountNegative = "Counted cash cannot be negative";

}  // namespace

// Locks the outlet's drawers left open from earlier days and returns the cash they hand on. No
// value means that no drawer was stale, which open_shift must tell apart from a carried amount of
// 0: only in the first case does it look up the last locked drawer. All writes go to the caller's
// transaction, and an error can come after some drawers are already updated, so the caller must
// not commit then.
std::expected<std::optional<double>, db::DbError> auto_lock_stale_shifts(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view outlet_id,
                                                                         std::string_view today, std::string_view now,
                                                                         std::string_view actor_id) {
    auto stale = stale_open_shifts(conn, business_id, outlet_id, today);
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (stale->empty()) return std::optional<double>();
    const std::size_t n = stale->size();

    // The figures of all stale drawers are worked out before the first update, because sharing one
    // count among them needs every expected amount at once.
    std::vector<double> sales(n), expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto f = drawer_figures(conn, business_id, (*stale)[i], today);
        if (!f) return std::unexpected(std::move(f.error()));
        sales[i] = f->cash_sales;
        expected[i] = f->expected;
    }

    // The last element is taken as the latest drawer, so this depends on the order
    // stale_open_shifts returns. With two or more drawers and a standing first count on the
    // latest, that single count is taken to cover the cash of all of them and is split by their
    // expected amounts. A lone drawer takes the other branch, where its own count is used whole.
    const StaffCashShift& latest = stale->back();
    const bool together = n >= 2 && latest.first_counted_cash && effective_first_count(latest, expected.back());
    std::vector<std::optional<double>> declared(n);
    std::vector<std::optional<std::string>> notes(n);
    if (together) {
        const auto shares = split_drawer_count(expected, *latest.first_counted_cash, std::nullopt);
        std::vector<double> counted(n);
        // emplace returns a reference to the stored value, so one pass fills both the optional
        // amounts for the UPDATE and the plain ones for the notes.
        for (std::size_t i = 0; i < n; ++i) counted[i] = declared[i].emplace(shares[i].counted);
        auto made = counted_together_notes(conn, *stale, expected, counted, *latest.first_counted_cash);
        if (!made) return std::unexpected(std::move(made.error()));
        notes = std::move(*made);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // A first count that no longer stands leaves the declared amount empty. The drawer is
            // then locked as uncounted, and its expected cash is carried instead.
            if (effective_first_count((*stale)[i], expected[i])) declared[i] = (*stale)[i].first_counted_cash;
        }
    }

    double carried = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const StaffCashShift& s = (*stale)[i];
        const bool is_latest = i + 1 == n;
        // The closer is whoever last dismissed the rollover notice for this drawer, not the actor
        // of this call, who goes into the audit entry below. The result is optional twice: the
        // outer level is empty when there is no such entry, the inner one when its actor is NULL.
        // value_or in the UPDATE turns both into a NULL closed_by.
        auto closed_by = conn.query_one<std::optional<std::string>>(
            "SELECT actor_id FROM audit_log WHERE entity_id = ? AND action = 'cash_shift_rollover_dismissed' "
            "ORDER BY created_at DESC LIMIT 1",
            s.id);
        if (!closed_by) return std::unexpected(std::move(closed_by.error()));
        std::string_view reason;
        std::optional<double> first_counted = s.first_counted_cash;
        std::optional<std::string> counted_by = s.counted_by;
        if (together) {
            // In a shared count only the latest drawer has its first count replaced, by its own
            // share, so the total isn't recorded against it alone. Earlier drawers keep the first
            // count they had, but all of them are credited to the person who counted the latest.
            reason = is_latest ? kClosedRolloverFirstCount : kClosedRolloverCountedTogether;
            if (is_latest) first_counted = declared[i];
            counted_by = latest.counted_by;
        } else {
            reason = declared[i] ? kClosedRolloverFirstCount : kClosedNextDayRollover;
        }
        // A drawer without a new note sends NULL, and COALESCE then keeps the note already on the
        // row. The test on locked_at keeps a locked drawer's figures from being overwritten.
        auto updated = conn.execute(
            "UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, declared_closing_cash = ?, "
            "locked_at = ?, closed_reason = ?, closed_by = ?, first_counted_cash = ?, counted_by = ?, "
            "count_note = COALESCE(?, count_note), updated_at = ? WHERE id = ? AND locked_at IS NULL",
            sales[i], expected[i], declared[i], now, reason, closed_by->value_or(std::nullopt), first_counted,
            counted_by, notes[i], now, s.id);
        if (!updated) return std::unexpected(std::move(updated.error()));
        if (auto r = write_shift_audit(conn, business_id, outlet_id, kAuditEntityCashShift, s.id, kActionAutoLocked,
                                       std::string(actor_id), now);
            !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = record_shift(conn, s.id); !r) return std::unexpected(std::move(r.error()));
        // A counted drawer hands on its declared cash, an uncounted one its expected cash. With
        // one drawer declared at 480 against 500 expected and another uncounted at 300, the sum is
        // 480 + 300 = 780.
        carried += declared[i].value_or(expected[i]);
    }
    return std::optional<double>(carried);
}

// Opens today's drawer, or hands back the one already open with the flag false. The immediate
// transaction takes the write lock before the first read, so two requests at once can't both find
// no open drawer and insert two.
std::expected<OpenedShift, Error> open_shift(runtime::AppState& state, const access::Claims& claims,
                                             const OpenCashShiftRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& outlet_id = *claims.outlet_id;
    const std::string now = base::format_rfc3339_millis(state.clock.now());
    const std::string id = base::new_uuid_v4();

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto& conn = tx->conn();
    auto day = business_day::ensure_open_session(conn, state, claims.sub, claims.business_id, outlet_id);
    if (!day) return std::unexpected(db_error(day.error()));
    const std::string& today = day->business_date;
    if (auto refusal = guard_device_clock(state, *tx, claims, outlet_id, today)) return std::unexpected(*refusal);

    // Stale drawers are locked before today's drawer is looked up, so they are dealt with even
    // when one is already open. The amount returned is needed again below for the opening float.
    auto carried = auto_lock_stale_shifts(conn, claims.business_id, outlet_id, today, now, claims.sub);
    if (!carried) return std::unexpected(db_error(carried.error()));

    auto existing = open_shift_of_day(conn, claims.business_id, outlet_id, today);
    if (!existing) return std::unexpected(db_error(existing.error()));
    if (*existing) {
        // Nothing was inserted on this path, but the commit is still needed: the steps above may
        // have opened the session and locked stale drawers.
        if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
        return OpenedShift{std::move(**existing), false};
    }

    // The opening float comes from the first source that applies: the amount counted in the
    // request, the cash carried from drawers locked just now, the last locked drawers, and finally
    // 0. Only the first is marked as counted.
    double opening = 0;
    std::string_view float_source = kFloatCarriedUncounted;
    std::optional<std::string> note = request.discrepancy_note;
    if (request.opening_cash) {
        opening = *request.opening_cash;
        float_source = kFloatCounted;
    } else {
        if (*carried) {
            opening = **carried;
        } else {
            // Drawers locked together by auto_lock_stale_shifts share one locked_at, hence the SUM
            // over the newest time instead of a single row. A declared 5000 with 3000 banked gives
            // 2000; an uncounted drawer locked at the same moment with 1200 expected raises the
            // float to 3200. Without a locked drawer SUM yields a row holding NULL, which is why
            // both optional levels are tested before the value is read.
            auto last = conn.query_one<std::optional<double>>(
                "SELECT SUM(CASE WHEN declared_closing_cash IS NOT NULL "
                "THEN declared_closing_cash - COALESCE(banked_amount, 0) ELSE expected_closing_cash END) "
                "FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at = ( "
                "SELECT MAX(locked_at) FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? "
                "AND locked_at IS NOT NULL)",
                claims.business_id, outlet_id, claims.business_id, outlet_id);
            if (!last) return std::unexpected(db_error(last.error()));
            opening = (*last && **last) ? ***last : 0.0;
        }
        if (!note) note = std::string(kDefaultOpeningNote);
    }

    // A drawer must belong to a staff member, so an unlinked login is refused here. The return
    // comes before the commit, so the stale drawers locked above are not left locked by a refused
    // request. An unlinked login can still get a drawer that is already open, since that path
    // returned earlier.
    auto staff_id = staff_id_for_subject(conn, claims.business_id, claims.sub);
    if (!staff_id) return std::unexpected(db_error(staff_id.error()));
    if (!*staff_id) return std::unexpected(Error::invalid(kNotLinked));

    if (auto r = conn.execute("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, session_id, staff_id, "
                              "business_date, opening_cash, float_source, discrepancy_note, opened_at, created_at, "
                              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              id, claims.business_id, outlet_id, day->session_id, **staff_id, today, opening,
                              float_source, note, now, now, now);
        !r)
        return std::unexpected(db_error(r.error()));
    if (auto r = record_shift(conn, id); !r) return std::unexpected(db_error(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
    // This read goes through the application state and not the transaction's connection, so it has
    // to follow the commit to find the new row.
    auto shift = read_shift_back(state, id);
    if (!shift) return std::unexpected(std::move(shift.error()));
    return OpenedShift{std::move(*shift), true};
}

// Reads the open drawer of the current business date with its live figures and writes nothing. An
// empty result means no drawer is open today; one left open from an earlier day is not reported
// here but is locked by the next open_shift.
std::expected<std::optional<CashShiftStatus>, Error> active_shift(runtime::AppState& state,
                                                                  const access::Claims& claims) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& outlet_id = *claims.outlet_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    db::Connection& c = conn->get();
    auto today = time::current_business_date(c, outlet_id, claims.business_id, state.clock.now());
    if (!today) return std::unexpected(db_error(today.error()));
    auto row = open_shift_of_day(c, claims.business_id, outlet_id, *today);
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::optional<CashShiftStatus>();

    CashShiftStatus status;
    status.shift = std::move(**row);
    StaffCashShift& shift = status.shift;
    auto figures = drawer_figures(c, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(db_error(figures.error()));
    auto unpaid = unpaid_for_shift(c, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(db_error(unpaid.error()));
    status.unpaid_total = unpaid->total;
    status.unpaid_count = unpaid->count;
    auto holder = staff_name_code(c, shift.staff_id);
    if (!holder) return std::unexpected(db_error(holder.error()));
    status.staff_name = std::move(holder->staff_name);
    status.staff_code = std::move(holder->staff_code);
    auto blind = hide_expected_cash(c, claims.business_id);
    if (!blind) return std::unexpected(db_error(blind.error()));
    status.blind_count = *blind;

    // Expected cash is withheld only when the business counts blind and no first count stands.
    // Once a count stands, showing the figures can no longer influence it. Without blind counting
    // they are shown from the start.
    const bool stands = effective_first_count(shift, figures->expected);
    status.figures_hidden = status.blind_count && !stands;
    // A count that no longer stands is cleared from the reply only; the stored row keeps it until
    // a new count or End Shift replaces it.
    if (!stands) shift.first_counted_cash.reset();
    if (stands) {
        auto counter = first_counter_name(true, c, claims, shift);
        if (!counter) return std::unexpected(db_error(counter.error()));
        status.first_counted_by = std::move(*counter);
    }
    if (!status.figures_hidden) {
        status.live_cash = figures->expected;
        status.cash_sales = figures->cash_sales;
        status.petty_cash_net = figures->petty_cash_net;
        // The live figures are put on the copy being returned, so the drawer and the status agree.
        // The table gets them only when the drawer is locked.
        shift.cash_sales = figures->cash_sales;
        shift.expected_closing_cash = figures->expected;
    }
    return std::optional<CashShiftStatus>(std::move(status));
}

// Records the blind count and reveals the expected figures in the reply. Because the caller has
// then seen them, a standing count can't be replaced through this call. With a standing count of
// 480, a second request with 500 gets 480 back with already_counted set, and the row is unchanged.
std::expected<FirstCountResult, Error> first_count(runtime::AppState& state, const access::Claims& claims,
                                                   std::string_view shift_id, const FirstCountRequest& request) {
    // NaN compares false with 0, so the test for a finite number is needed beside the sign test.
    if (!std::isfinite(request.counted_cash) || request.counted_cash < 0)
        return std::unexpected(Error::invalid(kCountNegative));
    const auto at = state.clock.now();
    const std::string now = base::format_rfc3339_millis(at);

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto& conn = tx->conn();
    auto row = conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ? AND locked_at IS NULL", shift_id,
        claims.business_id);
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kShiftNotFoundOrLocked));
    const StaffCashShift& shift = **row;
    auto today = time::current_business_date(conn, shift.outlet_id, claims.business_id, at);
    if (!today) return std::unexpected(db_error(today.error()));
    auto unpaid = unpaid_for_shift(conn, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(db_error(unpaid.error()));
    if (unpaid->count > 0)
        return std::unexpected(
            unresolved_bills("Some bills on this shift are neither paid, voided, nor carried forward", *unpaid));
    auto figures = drawer_figures(conn, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(db_error(figures.error()));

    // The reply starts out as if the count in the request were accepted; the branch below swaps in
    // the earlier count when one stands.
    FirstCountResult result{std::string(shift_id),
                            shift.opening_cash,
                            figures->cash_sales,
                            figures->petty_cash_net,
                            figures->expected,
                            request.counted_cash,
                            false,
                            std::nullopt};
    if (effective_first_count(shift, figures->expected)) {
        result.first_counted_cash = *shift.first_counted_cash;
        result.already_counted = true;
        if (shift.counted_by) {
            auto name = staff_display_name(conn, *shift.counted_by);
            if (!name) return std::unexpected(db_error(name.error()));
            result.counted_by_name = std::move(*name);
        }
    } else {
        auto counter = caller_staff_id(conn, claims);
        if (!counter) return std::unexpected(db_error(counter.error()));
        // The expected cash at the moment of counting is stored beside the count, so the two can
        // still be compared after later sales have moved the live figure. An earlier count that no
        // longer stands is overwritten here.
        if (auto r = conn.execute("UPDATE staff_cash_shifts SET first_counted_cash = ?, first_counted_at = ?, "
                                  "first_count_expected = ?, counted_by = ?, updated_at = ? WHERE id = ?",
                                  request.counted_cash, now, figures->expected, *counter, now, shift_id);
            !r)
            return std::unexpected(db_error(r.error()));
        if (auto r = record_shift(conn, shift_id); !r) return std::unexpected(db_error(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
    return result;
}

std::expected<LockShiftRequest, http::Response> read_lock_request(const http::Request& request) {
    // A request without a body ends the drawer on its standing first count.
    // A body that was sent but cannot be read is refused: ending the drawer
    // on an earlier blind count because the typed count was unreadable would
    // lock it with figures nobody meant.
    const std::string_view body = base::trim_ascii(request.body);
    // An empty body, one of white space only and a bare null all give a request with no field set,
    // and the JSON precondition check is not reached. end_shift then uses the standing first
    // count, or asks for a count if there is none.
    if (body.empty() || body == "null") return LockShiftRequest{};
    auto refuse = [](http::Response r) {
        r.status = 422;
        return r;
    };
    if (auto refusal = http::check_json_body_preconditions(request)) return std::unexpected(refuse(*refusal));
    auto parsed = json::read<LockShiftRequest>(request.body);
    if (!parsed) return std::unexpected(refuse(http::json_read_refusal(parsed.error())));
    return std::move(*parsed);
}

// Ends one drawer and, on request, closes its business day in the same transaction. Rights and
// amounts are checked first, then the count is settled, unpaid bills are refused, the day close is
// prepared, the drawer locked and the sessions closed. Each refusal returns before the commit, so
// the drawer stays open and no stock or session change is kept.
std::expected<LockedShift, Error> end_shift(runtime::AppState& state, const access::Claims& claims,
                                            std::string_view shift_id, const LockShiftRequest& request) {
    const bool close_day = request.close_day.value_or(false);
    // A skip reason is refused here even when a count is sent with it. As a missing count without
    // a reason is refused further down, a day close that gets through has a counted drawer.
    if (close_day && request.skip_reason)
        return std::unexpected(
            Error::invalid("Count the drawer to close the day").with("code", "count_required_to_close"));
    if (close_day && !can_close_day(claims)) return std::unexpected(missing_right("sessions:operate"));
    if (request.counted_cash && !(std::isfinite(*request.counted_cash) && *request.counted_cash >= 0))
        return std::unexpected(Error::invalid(kCountNegative));
    if (request.banked_amount && !(std::isfinite(*request.banked_amount) && *request.banked_amount >= 0))
        return std::unexpected(Error::invalid("Cash taken out cannot be negative"));

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto& conn = tx->conn();
    auto row = conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ? AND locked_at IS NULL", shift_id,
        claims.business_id);
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kShiftNotFoundOrLocked));
    const StaffCashShift& shift = **row;

    const auto at = state.clock.now();
    auto today = time::current_business_date(conn, shift.outlet_id, claims.business_id, at);
    if (!today) return std::unexpected(db_error(today.error()));
    // The day to close is the drawer's own business date, not the current one: a drawer opened on
    // the 4th and ended on the 5th closes the 4th. Today is used only when the row has no date.
    const std::string day = shift.business_date.value_or(*today);
    auto figures = drawer_figures(conn, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(db_error(figures.error()));
    const std::string now = base::format_rfc3339_millis(at);
    const bool stands = effective_first_count(shift, figures->expected);
    const std::optional<double> first = stands ? shift.first_counted_cash : std::nullopt;

    // A skip can't discard a count that still stands. If the request also carries a new count,
    // this test is passed over and the reason is not stored.
    if (!request.counted_cash && first && request.skip_reason)
        return std::unexpected(Error::conflict("This drawer is already counted. End it on that count, or count it "
                                               "again.")
                                   .with("code", "already_counted")
                                   .with("first_counted_cash", *first));
    // A count typed now wins over the standing first count. When both are missing, the drawer can
    // end only through the skip path below.
    const std::optional<double> count = request.counted_cash ? request.counted_cash : first;
    std::optional<std::string> skip_reason;
    // Any banked amount, even 0, leads to the other branch, where a count is required. So a
    // skipped count never goes with cash taken out.
    if (!request.banked_amount) {
        if (!count) {
            if (!request.skip_reason)
                return std::unexpected(
                    Error::invalid("Count the drawer to end the shift").with("code", "count_required"));
            if (!can_skip_count(claims))
                return std::unexpected(missing_right("cash_shifts:skip_count").with("code", "skip_count_forbidden"));
            const std::string_view trimmed = base::trim_white_space(*request.skip_reason);
            if (trimmed.empty())
                return std::unexpected(
                    Error::invalid("Say why the drawer can't be counted").with("code", "skip_reason_required"));
            skip_reason = std::string(trimmed);
        }
    } else {
        if (!count) return std::unexpected(Error::invalid("Count the drawer before taking cash out"));
        // Taking out the whole count is allowed. What remains, such as 500 counted less 300 banked
        // = 200, is what open_shift can later use as the next float.
        if (*count < *request.banked_amount)
            return std::unexpected(Error::invalid("Cannot take out more than was counted"));
    }

    std::string counted_by;
    // Ending the drawer on the standing count, or typing the same amount again, keeps the credit
    // with the person who counted first. A different amount, or a skipped count, is recorded under
    // the caller.
    if (count && first && same_money(*count, *first) && shift.counted_by) {
        counted_by = *shift.counted_by;
    } else {
        auto caller = caller_staff_id(conn, claims);
        if (!caller) return std::unexpected(db_error(caller.error()));
        counted_by = std::move(*caller);
    }
    std::optional<double> first_cash;
    std::optional<std::string> first_at;
    std::optional<double> first_expected;
    // The first count survives a recount: with 480 standing and 495 typed now, first_counted_cash
    // stays 480 while the declared cash becomes 495. Without a standing count the typed one serves
    // as both. If the count is skipped, all three fields are written as NULL, which also clears a
    // count that no longer stands.
    if (first) {
        first_cash = shift.first_counted_cash;
        first_at = shift.first_counted_at;
        first_expected = shift.first_count_expected;
    } else if (count) {
        first_cash = count;
        first_at = now;
        first_expected = figures->expected;
    }

    auto unpaid = unpaid_for_shift(conn, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(db_error(unpaid.error()));
    if (unpaid->count > 0)
        return std::unexpected(
            unresolved_bills("Some bills on this shift are neither paid, voided, nor carried forward", *unpaid));
    const std::string_view reason = count ? kClosedCashierCounted : kClosedCountSkipped;

    LockedShift result;
    std::vector<std::string> sessions;
    // Preparation comes before the lock because it can still refuse, and its stock changes belong
    // to this transaction. The session ids are kept for the step after the UPDATE.
    if (close_day) {
        auto prepared = prepare_day_close(conn, claims, shift, day, at);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        sessions = std::move(prepared->sessions);
        result.written_off = std::move(prepared->written_off);
        result.reset_to_zero = std::move(prepared->reset_to_zero);
    }

    std::optional<std::string> note;
    if (request.count_note) {
        const std::string_view trimmed = base::trim_white_space(*request.count_note);
        if (!trimmed.empty()) note = std::string(trimmed);
    }
    // The id alone is enough in the WHERE clause: the row was read as unlocked inside this same
    // immediate transaction, so no other writer can have locked it since. Unlike the automatic
    // lock, this replaces count_note even with NULL; a blank note counts as none.
    if (auto r = conn.execute("UPDATE staff_cash_shifts SET cash_sales = ?, expected_closing_cash = ?, "
                              "declared_closing_cash = ?, banked_amount = ?, locked_at = ?, closed_reason = ?, "
                              "count_note = ?, first_counted_cash = ?, first_counted_at = ?, first_count_expected = ?, "
                              "counted_by = ?, count_skip_reason = ?, updated_at = ? WHERE id = ?",
                              figures->cash_sales, figures->expected, count, request.banked_amount, now, reason, note,
                              first_cash, first_at, first_expected, counted_by, skip_reason, now, shift.id);
        !r)
        return std::unexpected(db_error(r.error()));
    // A skipped count leaves an audit entry naming the caller, in addition to the reason stored on
    // the drawer.
    if (!count) {
        if (auto r = write_shift_audit(conn, claims.business_id, shift.outlet_id, kAuditEntityCashShift, shift.id,
                                       kActionCountSkipped, claims.sub, now);
            !r)
            return std::unexpected(db_error(r.error()));
    }
    if (auto r = record_shift(conn, shift.id); !r) return std::unexpected(db_error(r.error()));
    if (close_day) {
        // The sessions are closed once the drawer's row is locked. A refusal here, such as an
        // unresolved bill on one session, also gives up the lock and the stock changes made above.
        if (auto refusal = close_day_sessions(conn, claims, sessions, now)) return std::unexpected(*refusal);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));

    // `shift` still holds the values read before the UPDATE, so the reply is built from a fresh
    // read after the commit. The announcement follows because it takes the outlet from that row.
    auto locked = read_shift_back(state, shift.id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    result.shift = std::move(*locked);
    if (close_day) announce_day_close(state, claims, result);
    return result;
}

}  // namespace plivon::cash_shifts
