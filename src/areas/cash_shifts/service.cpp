// Opening a drawer, the active drawer, the blind count and End Shift, and
// the pieces the drawer services share.

#include "areas/cash_shifts/service.hpp"

#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/business_day/service.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "audit/audit.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"
#include "time/clock_check.hpp"
#include "time/clock_guard.hpp"

namespace plivon::cash_shifts {
namespace {

using common::Error;

// Takes a cash drawer from its opening float to its lock. Opening makes sure a business day is
// open, checks the device clock and locks drawers left from earlier days before it looks for
// today's drawer, because a new drawer's float can come from what those drawers held. Counting and
// ending each recompute the drawer's figures inside an immediate transaction, refuse while bills
// are unresolved, and write the row and its outbox record in that same transaction. Whether an
// earlier count still holds is always put to effective_first_count with the current expected cash,
// so the stored count is not to be used without asking it.
constexpr std::string_view kDefaultOpeningNote =
    "Float carried from the previous shift's expected cash; drawer not "
    "counted.";
constexpr std::string_view kNotLinked =
    "This login is not linked to a staff member. Sign in with a staff PIN to open a drawer.";
// The lookup asks for an open shift of this business, so an unknown id and a drawer that is
// already locked both come back empty and share this text.
constexpr std::string_view kShiftNotFoundOrLocked = "Shift not found or already locked";
constexpr std::string_view kCountNegative = "Counted cash cannot be negative";
constexpr std::string_view kOpeningNegative = "Opening cash cannot be negative";

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces

std::expected<void, db::DbError> record_shift(db::Connection& conn, std::string_view id) {
    // Goes through the caller's connection, so the outbox entry commits or rolls back with the row
    // it describes. Call it after the row is written and inside the same transaction.
    return outbox::record_sync_operation(conn, outbox::Entity::kStaffCashShift, id, outbox::Op::kUpsert);
}

// Fills identity, day and timestamps only and writes nothing. The caller still has to set the
// opening cash, the float source and any note before insert_drawer. The business date comes from
// the open session rather than from the clock.
StaffCashShift new_drawer(std::string_view business_id, std::string_view outlet_id,
                          const business_day::OpenSession& day, std::string staff_id, std::string_view now) {
    StaffCashShift shift;
    shift.id = base::new_uuid_v4();
    shift.business_id = std::string(business_id);
    shift.outlet_id = std::string(outlet_id);
    shift.session_id = day.session_id;
    shift.staff_id = std::move(staff_id);
    shift.business_date = day.business_date;
    shift.opened_at = std::string(now);
    shift.created_at = std::string(now);
    shift.updated_at = std::string(now);
    return shift;
}

// A failed insert returns before the outbox entry is made, so no sync record refers to a drawer
// that was not stored.
std::expected<void, db::DbError> insert_drawer(db::Connection& conn, const StaffCashShift& shift) {
    if (auto r = store::insert_shift(conn, shift); !r) return r;
    return record_shift(conn, shift.id);
}

// The entry belongs to the caller's transaction and shares its fate. The caller passes the time,
// so the entry can carry the same stamp as the row change it reports.
std::expected<void, db::DbError> audit_shift(db::Connection& conn, std::string_view business_id,
                                             std::string_view outlet_id, std::string_view entity_type,
                                             std::string_view entity_id, std::string_view action,
                                             const std::optional<std::string>& actor_id, std::string_view created_at) {
    audit::AuditEntry entry;
    entry.business_id = std::string(business_id);
    entry.outlet_id = std::string(outlet_id);
    entry.entity_type = std::string(entity_type);
    entry.entity_id = std::string(entity_id);
    entry.action = std::string(action);
    entry.actor_id = actor_id;
    entry.created_at = std::string(created_at);
    return audit::write_audit_log(conn, entry);
}

// The 409 of unresolved bills (a drawer's or a day's).
Error unresolved_bills(std::string_view text, const UnpaidFigures& u) {
    return Error::conflict(text)
        .with("code", "unresolved_bills")
        .with("unpaid_count", u.count)
        .with("unpaid_total", u.total);
}

// The 403 of a missing right, naming it.
Error missing_right(std::string_view permission) {
    // The right goes out as an array even though there is one, with its readable description
    // beside it.
    return Error::forbidden()
        .with("required", nlohmann::json::array({std::string(permission)}))
        .with("required_label", std::string(access::permission_description(permission)));
}

// Takes its own connection from the pool, so it belongs after the commit: before that, another
// connection would not see the caller's changes. Callers pass an id they have just written, so a
// missing row is reported as a database error and not as a 404.
std::expected<StaffCashShift, Error> read_shift_back(runtime::AppState& state, std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto row = store::shift_by_id(**conn, id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::database(db::DbError::row_not_found()));
    return std::move(**row);
}

// An empty result means carry on. When an error comes from a clock mismatch, the transaction has
// already been rolled back, together with whatever the caller wrote in it, so the caller must
// return at once and not touch tx again.
std::optional<Error> guard_device_clock(runtime::AppState& state, db::ImmediateTransaction& tx,
                                        const access::Claims& claims, std::string_view outlet_id,
                                        std::string_view today) {
    auto verdict = time::clock_guard_verdict(tx.conn(), claims.business_id, outlet_id, today);
    if (!verdict) return Error::database(verdict.error());
    if (!*verdict) return std::nullopt;
    // The guard records the refusal in a transaction of its own, so this one
    // is given back first.
    (void)tx.rollback();
    const time::ClockMismatch mismatch = **verdict;
    (void)time::enforce_clock_guard(state, claims.sub, claims.business_id, outlet_id, mismatch, true);
    // The outcome of recording the refusal is dropped above, so the caller gets this conflict
    // whether or not the record could be written.
    return Error::conflict(time::clock_guard_block_text(true, mismatch))
        .with("code", std::string(time::kClockGuardCode))
        .with("device_business_date", mismatch.device_business_date)
        .with("last_bill_business_date", mismatch.last_bill_business_date);
}

// ---------------------------------------------------------------------------
// Opening a drawer

std::expected<std::optional<double>, db::DbError> auto_lock_stale_shifts(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view outlet_id,
                                                                         std::string_view today, std::string_view now,
                                                                         std::string_view actor_id) {
    // Oldest first is relied on below: back() is taken as the latest drawer, and the last index is
    // the one that keeps the first count.
    auto stale = store::stale_open_shifts(conn, business_id, outlet_id, today, store::Order::oldest_first);
    if (!stale) return std::unexpected(std::move(stale.error()));
    // An empty optional means there was nothing to lock, which differs from a carried 0.
    // open_shift falls back to the last locked drawer only in the empty case.
    if (stale->empty()) return std::optional<double>();
    const std::size_t n = stale->size();

    // Figures for the whole list are worked out before any drawer is written, because splitting
    // one count needs every expected amount at once.
    std::vector<double> sales(n), expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto f = drawer_figures(conn, business_id, (*stale)[i], today);
        if (!f) return std::unexpected(std::move(f.error()));
        sales[i] = f->cash_sales;
        expected[i] = f->expected;
    }

    const StaffCashShift& latest = stale->back();
    // One count can cover several drawers when nobody locked them in between. This takes at least
    // two stale drawers and a count on the latest that still stands against that drawer's own
    // expected cash. With three drawers and a standing count of 500 on the third, the 500 is split
    // over all three; if that count no longer stands, each drawer is judged alone.
    const bool together = n >= 2 && latest.first_counted_cash && effective_first_count(latest, expected.back());
    std::vector<std::optional<double>> declared(n);
    std::vector<std::optional<std::string>> notes(n);
    if (together) {
        const auto shares = split_drawer_count(expected, *latest.first_counted_cash, std::nullopt);
        std::vector<double> counted(n);
        // emplace returns the stored value, so this one assignment fills both the plain list the
        // notes need and the declared amounts written below.
        for (std::size_t i = 0; i < n; ++i) counted[i] = declared[i].emplace(shares[i].counted);
        auto made = counted_together_notes(conn, *stale, expected, counted, *latest.first_counted_cash);
        if (!made) return std::unexpected(std::move(made.error()));
        notes = std::move(*made);
    } else {
        // Judged alone, a drawer without a standing count keeps an empty declared amount and is
        // locked on its expected cash.
        for (std::size_t i = 0; i < n; ++i) {
            if (effective_first_count((*stale)[i], expected[i])) declared[i] = (*stale)[i].first_counted_cash;
        }
    }

    double carried = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const StaffCashShift& s = (*stale)[i];
        const bool is_latest = i + 1 == n;
        // Who closed the drawer is looked up per drawer and may be nobody. The actor passed in
        // goes to the audit entry, not into closed_by.
        auto closed_by = store::rollover_dismissed_by(conn, s.id);
        if (!closed_by) return std::unexpected(std::move(closed_by.error()));
        // A copy, so fields not set below keep their stored values and the list that latest points
        // into stays unchanged during the loop.
        StaffCashShift locked = s;
        if (together) {
            locked.closed_reason = std::string(is_latest ? kClosedRolloverFirstCount : kClosedRolloverCountedTogether);
            // The latest drawer's count is cut down to its own share, so it agrees with the
            // declared amount. If 200 of a shared 500 falls to it, its first count becomes 200.
            // Earlier drawers keep whatever first count they had, but all of them take the latest
            // drawer's counter.
            if (is_latest) locked.first_counted_cash = declared[i];
            locked.counted_by = latest.counted_by;
        } else {
            // This tests whether a count is present, not its size, so a drawer counted at 0 is
            // still closed as counted.
            locked.closed_reason = std::string(declared[i] ? kClosedRolloverFirstCount : kClosedNextDayRollover);
        }
        locked.cash_sales = sales[i];
        locked.expected_closing_cash = expected[i];
        locked.declared_closing_cash = declared[i];
        locked.locked_at = std::string(now);
        locked.closed_by = std::move(*closed_by);
        locked.count_note = notes[i];  // none keeps the drawer's own note
        locked.updated_at = std::string(now);
        if (auto r = store::write_auto_lock(conn, locked); !r) return std::unexpected(std::move(r.error()));
        if (auto r = audit_shift(conn, business_id, outlet_id, kAuditEntityCashShift, s.id, kActionAutoLocked,
                                 std::string(actor_id), now);
            !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = record_shift(conn, s.id); !r) return std::unexpected(std::move(r.error()));
        // Adds the counted cash where there is a count and the expected cash where there is none.
        // A drawer declared at 95 and an uncounted one expected at 40 carry 135 into the next
        // float.
        carried += declared[i].value_or(expected[i]);
    }
    return std::optional<double>(carried);
}

// Returns the day's open drawer with false, or a newly inserted one with true, so a repeated call
// does not open a second drawer.
std::expected<OpenedShift, Error> open_shift(runtime::AppState& state, const access::Claims& claims,
                                             const OpenCashShiftRequest& request) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    // A float is cash counted into the drawer: it is never below nothing.
    if (request.opening_cash && (!std::isfinite(*request.opening_cash) || *request.opening_cash < 0))
        return std::unexpected(Error::invalid(kOpeningNegative));
    const std::string& outlet_id = *claims.outlet_id;
    // One clock reading serves both the timestamp and the business day, so the two cannot fall on
    // different sides of the day change.
    const auto at = state.clock.now();
    const std::string now = base::format_rfc3339_millis(at);

    // The write lock is taken at the start, so no other writer can add a drawer between the check
    // for an open one and the insert.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    auto reading = time::read_business_day(conn, outlet_id, claims.business_id, at);
    if (!reading) return std::unexpected(Error::database(reading.error()));
    auto day = business_day::ensure_open_session(conn, claims.sub, claims.business_id, outlet_id, *reading);
    if (!day) return std::unexpected(Error::database(day.error()));
    // From here on the day is the one of the session that was found or opened, and stale drawers
    // are measured against it.
    const std::string& today = day->business_date;
    if (auto refusal = guard_device_clock(state, *tx, claims, outlet_id, today)) return std::unexpected(*refusal);

    auto carried = auto_lock_stale_shifts(conn, claims.business_id, outlet_id, today, now, claims.sub);
    if (!carried) return std::unexpected(Error::database(carried.error()));

    auto existing = store::open_shift_of_day(conn, claims.business_id, outlet_id, today);
    if (!existing) return std::unexpected(Error::database(existing.error()));
    if (*existing) {
        // The commit is needed although no drawer is added: the stale drawers locked above, and
        // possibly a new session, were written in this transaction. The float and note in the
        // request are not applied to the existing drawer.
        if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
        return OpenedShift{std::move(**existing), false};
    }

    // The float is taken from the first source that has one: the amount counted by the caller, the
    // cash carried from drawers just locked, the last locked drawer, then 0.
    double opening = 0;
    std::string_view float_source = kFloatCarriedUncounted;
    std::optional<std::string> note = request.discrepancy_note;
    if (request.opening_cash) {
        opening = *request.opening_cash;
        float_source = kFloatCounted;
    } else {
        // Presence decides here, so stale drawers that carried exactly 0 give a float of 0 and the
        // older drawer is not consulted.
        if (*carried) {
            opening = **carried;
        } else {
            auto last = store::last_locked_carry(conn, claims.business_id, outlet_id);
            if (!last) return std::unexpected(Error::database(last.error()));
            opening = last->value_or(0.0);
        }
        // A note from the caller wins. A counted float without a note stays without one, since
        // this text would be untrue for it.
        if (!note) note = std::string(kDefaultOpeningNote);
    }

    // The staff link is checked only when a drawer has to be inserted, so a login without one can
    // still be given the day's drawer if it is already open.
    auto staff_id = store::staff_id_for_subject(conn, claims.business_id, claims.sub);
    if (!staff_id) return std::unexpected(Error::database(staff_id.error()));
    if (!*staff_id) return std::unexpected(Error::invalid(kNotLinked));

    StaffCashShift shift = new_drawer(claims.business_id, outlet_id, *day, std::move(**staff_id), now);
    shift.opening_cash = opening;
    shift.float_source = std::string(float_source);
    shift.discrepancy_note = std::move(note);
    if (auto r = insert_drawer(conn, shift); !r) return std::unexpected(Error::database(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    auto opened = read_shift_back(state, shift.id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return OpenedShift{std::move(*opened), true};
}

// ---------------------------------------------------------------------------
// The active drawer and its first count

std::expected<std::optional<CashShiftStatus>, Error> active_shift(runtime::AppState& state,
                                                                  const access::Claims& claims) {
    // Writes nothing and needs no transaction. The lookup is by today's date, so a drawer left
    // open from an earlier day is not returned, and having no drawer today is an empty result, not
    // an error.
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    const std::string& outlet_id = *claims.outlet_id;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    db::Connection& c = conn->get();
    auto today = time::current_business_date(c, outlet_id, claims.business_id, state.clock.now());
    if (!today) return std::unexpected(Error::database(today.error()));
    auto row = store::open_shift_of_day(c, claims.business_id, outlet_id, *today);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::optional<CashShiftStatus>();

    CashShiftStatus status;
    status.shift = std::move(**row);
    // Refers to the drawer inside the answer, so the changes below shape what is sent and leave
    // the stored row alone.
    StaffCashShift& shift = status.shift;
    auto figures = drawer_figures(c, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(Error::database(figures.error()));
    auto unpaid = unpaid_for_shift(c, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(Error::database(unpaid.error()));
    status.unpaid_total = unpaid->total;
    status.unpaid_count = unpaid->count;
    auto holder = store::staff_name_code(c, shift.staff_id);
    if (!holder) return std::unexpected(Error::database(holder.error()));
    status.staff_name = std::move(holder->staff_name);
    status.staff_code = std::move(holder->staff_code);
    auto blind = hide_expected_cash(c, claims.business_id);
    if (!blind) return std::unexpected(Error::database(blind.error()));
    status.blind_count = *blind;

    // Under blind counting, the expected figures stay hidden until a count stands. If the count
    // stops standing, they are hidden again.
    const bool stands = effective_first_count(shift, figures->expected);
    status.figures_hidden = status.blind_count && !stands;
    // Must come after the check above, which reads this field. A count that no longer stands is
    // left out of the answer but remains in the database.
    if (!stands) shift.first_counted_cash.reset();
    if (stands) {
        auto counter = first_counter_name(true, c, claims, shift);
        if (!counter) return std::unexpected(Error::database(counter.error()));
        status.first_counted_by = std::move(*counter);
    }
    if (!status.figures_hidden) {
        status.live_cash = figures->expected;
        status.cash_sales = figures->cash_sales;
        status.petty_cash_net = figures->petty_cash_net;
        // The stored columns are filled when a drawer is locked, so an open drawer is shown with
        // the live values instead.
        shift.cash_sales = figures->cash_sales;
        shift.expected_closing_cash = figures->expected;
    }
    return std::optional<CashShiftStatus>(std::move(status));
}

// The first count is kept once it stands. If 480 was recorded and a second call sends 500, the
// answer is 480 with already_counted set and nothing is written. The result reveals the expected
// cash, so a count accepted afterwards would no longer be blind. When the earlier count has
// stopped standing, the new one replaces it.
std::expected<FirstCountResult, Error> first_count(runtime::AppState& state, const access::Claims& claims,
                                                   std::string_view shift_id, const FirstCountRequest& request) {
    // The finite check is needed because NaN is not below 0 and would pass the second test alone.
    // Zero is a valid count.
    if (!std::isfinite(request.counted_cash) || request.counted_cash < 0)
        return std::unexpected(Error::invalid(kCountNegative));
    const auto at = state.clock.now();
    const std::string now = base::format_rfc3339_millis(at);

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    auto row = store::open_shift_of_business(conn, shift_id, claims.business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kShiftNotFoundOrLocked));
    const StaffCashShift& shift = **row;
    auto today = time::current_business_date(conn, shift.outlet_id, claims.business_id, at);
    if (!today) return std::unexpected(Error::database(today.error()));
    auto unpaid = unpaid_for_shift(conn, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(Error::database(unpaid.error()));
    if (unpaid->count > 0)
        return std::unexpected(
            unresolved_bills("Some bills on this shift are neither paid, voided, nor carried forward", *unpaid));
    auto figures = drawer_figures(conn, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(Error::database(figures.error()));

    // Filled by position, so the values must follow the order of the struct's fields. It starts
    // out as if the new count were accepted, and the next branch overwrites the last three when an
    // earlier count stands.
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
            if (!name) return std::unexpected(Error::database(name.error()));
            result.counted_by_name = std::move(*name);
        }
    } else {
        auto counter = caller_staff_id(conn, claims);
        if (!counter) return std::unexpected(Error::database(counter.error()));
        StaffCashShift counted = shift;
        counted.id = std::string(shift_id);
        counted.first_counted_cash = request.counted_cash;
        counted.first_counted_at = now;
        // The expected cash of this moment is stored with the count, so it stays known what the
        // count was measured against after more cash has moved.
        counted.first_count_expected = figures->expected;
        counted.counted_by = std::move(*counter);
        counted.updated_at = now;
        if (auto r = store::write_first_count(conn, counted); !r) return std::unexpected(Error::database(r.error()));
        if (auto r = record_shift(conn, shift_id); !r) return std::unexpected(Error::database(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));
    return result;
}

// ---------------------------------------------------------------------------
// End Shift

std::expected<LockedShift, Error> end_shift(runtime::AppState& state, const access::Claims& claims,
                                            std::string_view shift_id, const LockShiftRequest& request) {
    const bool close_day = request.close_day.value_or(false);
    // Together with the count_required check further down, this means a day is closed only on a
    // real count, either sent now or still standing from before.
    if (close_day && request.skip_reason)
        return std::unexpected(
            Error::invalid("Count the drawer to close the day").with("code", "count_required_to_close"));
    if (close_day && !can_close_day(claims)) return std::unexpected(missing_right("sessions:operate"));
    if (request.counted_cash && !(std::isfinite(*request.counted_cash) && *request.counted_cash >= 0))
        return std::unexpected(Error::invalid(kCountNegative));
    if (request.banked_amount && !(std::isfinite(*request.banked_amount) && *request.banked_amount >= 0))
        return std::unexpected(Error::invalid("Cash taken out cannot be negative"));

    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(Error::database(tx.error()));
    auto& conn = tx->conn();
    auto row = store::open_shift_of_business(conn, shift_id, claims.business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    if (!*row) return std::unexpected(Error::not_found(kShiftNotFoundOrLocked));
    const StaffCashShift& shift = **row;

    // Read once the write lock is held, so time spent waiting for it does not make the lock stamp
    // too early.
    const auto at = state.clock.now();
    auto today = time::current_business_date(conn, shift.outlet_id, claims.business_id, at);
    if (!today) return std::unexpected(Error::database(today.error()));
    // The drawer's own day is the one to close, which matters when it is ended after the date has
    // changed. Today is used only for a drawer with no date.
    const std::string day = shift.business_date.value_or(*today);
    auto figures = drawer_figures(conn, claims.business_id, shift, *today);
    if (!figures) return std::unexpected(Error::database(figures.error()));
    const std::string now = base::format_rfc3339_millis(at);
    const bool stands = effective_first_count(shift, figures->expected);
    // Empty when the earlier count no longer stands. The code below goes by this value, so an
    // outdated count is treated as no count.
    const std::optional<double> first = stands ? shift.first_counted_cash : std::nullopt;

    // A standing count cannot be thrown away by giving a skip reason. The amount is sent back so
    // the caller can end on it.
    if (!request.counted_cash && first && request.skip_reason)
        return std::unexpected(Error::conflict("This drawer is already counted. End it on that count, or count it "
                                               "again.")
                                   .with("code", "already_counted")
                                   .with("first_counted_cash", *first));
    // A new count wins over the standing one. With 480 standing and 500 sent, the drawer is
    // declared at 500 while its first count stays 480.
    const std::optional<double> count = request.counted_cash ? request.counted_cash : first;
    std::optional<std::string> skip_reason;
    // Without a count, ending needs a reason and the right to skip. Where there is a count, a
    // reason sent with it is ignored and not stored.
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
        // The whole count may be taken out: 300 from a counted 300 passes, 300.01 does not.
        if (*count < *request.banked_amount)
            return std::unexpected(Error::invalid("Cannot take out more than was counted"));
    }

    std::string counted_by;
    // Ending on the same amount keeps the credit with the person who counted first. A different
    // amount, or a skipped count, is put down to the caller.
    if (count && first && same_money(*count, *first) && shift.counted_by) {
        counted_by = *shift.counted_by;
    } else {
        auto caller = caller_staff_id(conn, claims);
        if (!caller) return std::unexpected(Error::database(caller.error()));
        counted_by = std::move(*caller);
    }
    std::optional<double> first_cash;
    std::optional<std::string> first_at;
    std::optional<double> first_expected;
    // The three first-count fields move as a set. A standing count keeps its original amount, time
    // and expected cash; otherwise this count becomes the first. When the count is skipped all
    // three end up empty, which also clears an outdated one.
    if (first) {
        first_cash = shift.first_counted_cash;
        first_at = shift.first_counted_at;
        first_expected = shift.first_count_expected;
    } else if (count) {
        first_cash = count;
        first_at = now;
        first_expected = figures->expected;
    }

    // Comes before the day-close preparation and the lock, so unresolved bills stop the request
    // before either begins.
    auto unpaid = unpaid_for_shift(conn, claims.business_id, shift, *today);
    if (!unpaid) return std::unexpected(Error::database(unpaid.error()));
    if (unpaid->count > 0)
        return std::unexpected(
            unresolved_bills("Some bills on this shift are neither paid, voided, nor carried forward", *unpaid));
    const std::string_view reason = count ? kClosedCashierCounted : kClosedCountSkipped;

    LockedShift result;
    std::vector<std::string> sessions;
    if (close_day) {
        // The preparation sees the drawer as it was before the lock and returns the sessions to
        // close. They are closed only after the lock has been written.
        auto prepared = prepare_day_close(conn, claims, shift, day, at);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        sessions = std::move(prepared->sessions);
        result.written_off = std::move(prepared->written_off);
        result.reset_to_zero = std::move(prepared->reset_to_zero);
    }

    std::optional<std::string> note;
    if (request.count_note) {
        const std::string_view trimmed = base::trim_white_space(*request.count_note);
        // A note of nothing but white space counts as no note.
        if (!trimmed.empty()) note = std::string(trimmed);
    }
    StaffCashShift locked = shift;
    locked.cash_sales = figures->cash_sales;
    locked.expected_closing_cash = figures->expected;
    locked.declared_closing_cash = count;
    locked.banked_amount = request.banked_amount;
    locked.locked_at = now;
    locked.closed_reason = std::string(reason);
    locked.count_note = std::move(note);
    locked.first_counted_cash = first_cash;
    locked.first_counted_at = std::move(first_at);
    locked.first_count_expected = first_expected;
    locked.counted_by = std::move(counted_by);
    locked.count_skip_reason = std::move(skip_reason);
    locked.updated_at = now;
    if (auto r = store::write_end_shift(conn, locked); !r) return std::unexpected(Error::database(r.error()));
    // Only a skipped count gets an audit entry here; a counted end is told by the row itself.
    if (!count) {
        if (auto r = audit_shift(conn, claims.business_id, shift.outlet_id, kAuditEntityCashShift, shift.id,
                                 kActionCountSkipped, claims.sub, now);
            !r)
            return std::unexpected(Error::database(r.error()));
    }
    if (auto r = record_shift(conn, shift.id); !r) return std::unexpected(Error::database(r.error()));
    if (close_day) {
        // A refusal at this point returns before the commit, so the drawer's lock is not committed
        // without the day close that was asked for with it.
        if (auto refusal = close_day_sessions(conn, claims, sessions, now)) return std::unexpected(*refusal);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(Error::database(r.error()));

    auto read = read_shift_back(state, shift.id);
    if (!read) return std::unexpected(std::move(read.error()));
    result.shift = std::move(*read);
    // Announced after the commit and the read-back, so nobody hears of a day close that was not
    // stored, and the result already holds the locked drawer.
    if (close_day) announce_day_close(state, claims, result);
    return result;
}

}  // namespace plivon::cash_shifts
