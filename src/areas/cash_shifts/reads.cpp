// The read-only drawer routes: the shift history, the latest locked drawer,
// the petty cash and unpaid bills behind a drawer's figures, and the
// open-drawer notice of a till nobody is signed in at.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/store.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"
#include "time/local_time.hpp"

namespace plivon::cash_shifts {
using common::Error;

// Serves the drawer reads by taking a pooled connection, asking the store and turning database
// errors into route errors. Signed-in routes limit what they return by the business or outlet in
// the claims, while the open-drawer notice has no claims and relies on the business selected for
// the till. The unpaid bills go through drawer_window, so they follow the same window rules as the
// drawer's figures. The shift history takes its totals from the first row, and an empty result
// leaves them at zero.
std::expected<ShiftHistory, Error> list_cash_shifts(runtime::AppState& state, const access::Claims& claims,
                                                    const FromToParams& range) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto rows = store::shift_history(**conn, claims.business_id, range.from, range.to);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    ShiftHistory history;
    if (!rows->empty()) {
        history.total_shifts = rows->front().total_shifts;
        history.shifts_with_discrepancy = rows->front().shifts_with_discrepancy;
        history.total_discrepancy_amount = rows->front().total_discrepancy_amount;
    }
    history.shifts.reserve(rows->size());
    for (const ShiftHistoryEntry& e : *rows) history.shifts.push_back(shift_history_item(e));
    return history;
}

// Several rows are folded into the first one, which keeps its own id, holder and times; only the
// cash fields set below describe the whole group.
std::expected<ShiftHolder, Error> latest_locked_shift(runtime::AppState& state, const access::Claims& claims) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto rows = store::latest_locked_shifts(**conn, *claims.outlet_id);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    if (rows->empty()) return std::unexpected(Error::not_found("No previous locked shift found"));
    ShiftHolder holder{rows->front(), std::nullopt};
    if (rows->size() > 1) {
        // One uncounted drawer is enough to make a combined declared total meaningless, so this
        // decides which of the two sums is built.
        bool all_declared = true;
        for (const StaffCashShift& s : *rows) all_declared = all_declared && s.declared_closing_cash.has_value();
        double declared = 0;
        double expected = 0;
        // Stays empty when no drawer recorded banking, which keeps "not stated" apart from a
        // stated 0.00.
        std::optional<double> banked;
        for (const StaffCashShift& s : *rows) {
            if (all_declared) {
                declared += *s.declared_closing_cash;
                expected += s.expected_closing_cash;
                if (s.banked_amount) banked = banked.value_or(0) + *s.banked_amount;
            } else {
                // Without a full count, the expected total becomes the cash thought to be left in
                // the drawers. One counted at 200.00 with 150.00 banked adds 50.00, and an
                // uncounted one expected at 40.00 adds 40.00, making 90.00.
                expected += s.declared_closing_cash ? *s.declared_closing_cash - s.banked_amount.value_or(0)
                                                    : s.expected_closing_cash;
            }
        }
        holder.shift.expected_closing_cash = expected;
        if (all_declared) {
            holder.shift.declared_closing_cash = declared;
            holder.shift.banked_amount = banked;
        } else {
            // The first row may have been counted itself, and its figure must not pass for the
            // count of the whole group.
            holder.shift.declared_closing_cash.reset();
        }
    }
    auto name = store::staff_name(**conn, holder.shift.staff_id);
    if (!name) return std::unexpected(Error::database(name.error()));
    holder.staff_name = std::move(*name);
    return holder;
}

std::expected<std::vector<ShiftPettyCashLine>, Error> shift_petty_cash(runtime::AppState& state,
                                                                       const access::Claims& claims,
                                                                       std::string_view shift_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto owner = store::shift_business(**conn, shift_id);
    if (!owner) return std::unexpected(Error::database(owner.error()));
    // A drawer of another business gets the same answer as an unknown id, so the reply does not
    // reveal that it exists. The lines are read only after this check, because that query is given
    // no business id.
    if (!*owner || **owner != claims.business_id) return std::unexpected(Error::not_found("Cash shift not found"));
    auto rows = store::petty_cash_lines(**conn, shift_id);
    if (!rows) return std::unexpected(Error::database(rows.error()));
    return std::move(*rows);
}

std::expected<std::vector<UnpaidBill>, Error> shift_unpaid_bills(runtime::AppState& state, const access::Claims& claims,
                                                                 std::string_view shift_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    db::Connection& c = conn->get();
    auto row = store::shift_of_business(c, shift_id, claims.business_id);
    if (!row) return std::unexpected(Error::database(row.error()));
    // Claims that name an outlet can read only that outlet's drawers; claims without one reach
    // every outlet of the business.
    if (!*row || (claims.outlet_id && *claims.outlet_id != (*row)->outlet_id))
        return std::unexpected(Error::not_found("Shift not found"));
    auto today = time::current_business_date(c, (*row)->outlet_id, claims.business_id, state.clock.now());
    if (!today) return std::unexpected(Error::database(today.error()));
    // Today's date limits only a drawer without a business date, which would otherwise have no
    // upper bound.
    auto window = drawer_window(c, claims.business_id, **row, *today);
    if (!window) return std::unexpected(Error::database(window.error()));
    auto bills = store::unpaid_bills(c, claims.business_id, (*row)->outlet_id, *window);
    if (!bills) return std::unexpected(Error::database(bills.error()));
    return std::move(*bills);
}

namespace {

// RFC 3339 names its zone ("Z" or an offset); SQLite's own form does not,
// and a time without a zone cannot be placed on a local calendar.
bool has_zone(std::string_view t) {
    if (t.empty()) return false;
    if (t.back() == 'Z' || t.back() == 'z') return true;
    // The length test comes first because the subtractions are unsigned and would wrap on a short
    // text. In "12:00:00+05:30" the sign is sixth from the end and the colon third. The colon is
    // needed too: a plain year-month-day date also has a dash in sixth place.
    return t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':';
}

// The notice's reads once the outlet and the business are known.
std::expected<std::optional<OpenShiftInfo>, db::DbError> read_open_drawer(runtime::AppState& state,
                                                                          std::string_view business_id,
                                                                          std::string_view outlet_id) {
    // The lambda limits the life of the connection: its handle is gone before the time zone and
    // format lookups below, which are given the pool itself. Holding it across them could leave
    // them waiting when the pool has none to spare.
    auto row = [&] {
        auto conn = state.pool->acquire();
        // The type is spelled out because both returns of the lambda must deduce to the same one.
        if (!conn) return store::Result<std::optional<store::OpenDrawerRow>>(std::unexpected(std::move(conn.error())));
        return store::oldest_open_drawer(**conn, business_id, outlet_id);
    }();
    if (!row) return std::unexpected(std::move(row.error()));
    // No open drawer is a normal answer, not an error.
    if (!*row) return std::optional<OpenShiftInfo>();
    auto zone = time::outlet_timezone_pooled(*state.pool, outlet_id, business_id);
    if (!zone) return std::unexpected(std::move(zone.error()));
    auto formats = time::outlet_date_time_format(*state.pool, outlet_id, business_id);
    if (!formats) return std::unexpected(std::move(formats.error()));
    OpenShiftInfo info;
    info.staff_name = std::move((*row)->name);
    info.opened_at = std::move((*row)->opened_at);
    if (has_zone(info.opened_at)) {
        // When the time has no zone or cannot be parsed, opened_on stays empty and the notice
        // still goes out with opened_at as stored.
        if (auto at = base::parse_timestamp(info.opened_at)) info.opened_on = time::local_date_string(*zone, *at);
    }
    info.timezone = zone->name();
    info.date_format = std::move(formats->date_format);
    info.time_format = std::move(formats->time_format);
    return std::optional<OpenShiftInfo>(std::move(info));
}

}  // namespace

std::expected<std::optional<OpenShiftInfo>, Error> open_drawer_notice(runtime::AppState& state,
                                                                      std::string_view outlet_id) {
    auto business = runtime::cloud_state_get(state, "selected_business_id");
    // A till with no business selected has no drawer to report, so this is an empty success too.
    if (!business) return std::optional<OpenShiftInfo>();
    auto info = read_open_drawer(state, *business, outlet_id);
    if (!info) {
        // The database text goes to the log only; the caller, who need not be signed in, gets a
        // fixed message.
        log::error(log::target::kCashShifts, "Open-drawer notice failed error={}", info.error().text());
        return std::unexpected(Error::internal("Could not load the open drawer"));
    }
    return std::move(*info);
}

}  // namespace plivon::cash_shifts
