// The read-only drawer routes: the shift history, the latest locked drawer,
// the petty cash and unpaid bills behind a drawer's figures, and the
// open-drawer notice of a till nobody is signed in at.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"
#include "time/local_time.hpp"

namespace plivon::cash_shifts {
using common::Error;

std::expected<ShiftHistory, Error> list_cash_shifts(runtime::AppState& state, const access::Claims& claims,
                                                    const FromToParams& range) {
    auto rows = state.pool->query_all<ShiftHistoryEntry>(
        "WITH shifts_with_lag AS ( SELECT scs.*, COALESCE(sm.name, 'Unknown') AS staff_name, "
        "CASE WHEN scs.discrepancy_note IS NOT NULL THEN scs.opening_cash - COALESCE(LAG(scs.expected_closing_cash) "
        "OVER (PARTITION BY scs.outlet_id ORDER BY scs.opened_at), scs.opening_cash) ELSE 0.0 END "
        "AS discrepancy_amount FROM staff_cash_shifts scs LEFT JOIN staff_members sm ON sm.id = scs.staff_id "
        "WHERE scs.business_id = ? AND (? IS NULL OR date(scs.opened_at) >= ?) "
        "AND (? IS NULL OR date(scs.opened_at) <= ?) ) "
        "SELECT id, business_id, outlet_id, session_id, staff_id, opened_at, locked_at, opening_cash, cash_sales, "
        "expected_closing_cash, discrepancy_note, created_at, updated_at, staff_name, discrepancy_amount, "
        "COUNT(*) OVER () AS total_shifts, "
        "SUM(CASE WHEN discrepancy_note IS NOT NULL THEN 1 ELSE 0 END) OVER () AS shifts_with_discrepancy, "
        "COALESCE(SUM(ABS(discrepancy_amount)) OVER (), 0.0) AS total_discrepancy_amount "
        "FROM shifts_with_lag ORDER BY opened_at DESC",
        claims.business_id, range.from, range.from, range.to, range.to);
    if (!rows) return std::unexpected(db_error(rows.error()));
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

std::expected<ShiftHolder, Error> latest_locked_shift(runtime::AppState& state, const access::Claims& claims) {
    if (!claims.outlet_id) return std::unexpected(Error::invalid(kOutletMissing));
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto rows = (*conn)->query_all<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE outlet_id = ? AND locked_at = ( SELECT MAX(locked_at) FROM "
        "staff_cash_shifts WHERE outlet_id = ? AND locked_at IS NOT NULL) ORDER BY opened_at DESC, id DESC",
        *claims.outlet_id, *claims.outlet_id);
    if (!rows) return std::unexpected(db_error(rows.error()));
    if (rows->empty()) return std::unexpected(Error::not_found("No previous locked shift found"));
    ShiftHolder holder{rows->front(), std::nullopt};
    if (rows->size() > 1) {
        bool all_declared = true;
        for (const StaffCashShift& s : *rows) all_declared = all_declared && s.declared_closing_cash.has_value();
        double declared = 0;
        double expected = 0;
        std::optional<double> banked;
        for (const StaffCashShift& s : *rows) {
            if (all_declared) {
                declared += *s.declared_closing_cash;
                expected += s.expected_closing_cash;
                if (s.banked_amount) banked = banked.value_or(0) + *s.banked_amount;
            } else {
                expected += s.declared_closing_cash ? *s.declared_closing_cash - s.banked_amount.value_or(0)
                                                    : s.expected_closing_cash;
            }
        }
        holder.shift.expected_closing_cash = expected;
        if (all_declared) {
            holder.shift.declared_closing_cash = declared;
            holder.shift.banked_amount = banked;
        } else {
            holder.shift.declared_closing_cash.reset();
        }
    }
    auto name = (*conn)->query_one<std::string>("SELECT name FROM staff_members WHERE id = ?", holder.shift.staff_id);
    if (!name) return std::unexpected(db_error(name.error()));
    holder.staff_name = std::move(*name);
    return holder;
}

std::expected<std::vector<ShiftPettyCashLine>, Error> shift_petty_cash(runtime::AppState& state,
                                                                       const access::Claims& claims,
                                                                       std::string_view shift_id) {
    auto owner = state.pool->query_one<std::string>("SELECT business_id FROM staff_cash_shifts WHERE id = ?", shift_id);
    if (!owner) return std::unexpected(db_error(owner.error()));
    if (!*owner || **owner != claims.business_id) return std::unexpected(Error::not_found("Cash shift not found"));
    static const std::string sql =
        "SELECT id, transaction_type, category, description, amount, transaction_date, (SELECT s.name FROM suppliers "
        "s WHERE s.id = petty_cash_transactions.supplier_id AND s.business_id = petty_cash_transactions.business_id) "
        "AS supplier_name FROM petty_cash_transactions " +
        std::string(kShiftPettyCashFilter) + " ORDER BY transaction_date, created_at";
    auto rows = state.pool->query_all<ShiftPettyCashLine>(sql, shift_id);
    if (!rows) return std::unexpected(db_error(rows.error()));
    return std::move(*rows);
}

std::expected<std::vector<UnpaidBill>, Error> shift_unpaid_bills(runtime::AppState& state, const access::Claims& claims,
                                                                 std::string_view shift_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    db::Connection& c = conn->get();
    auto row = c.query_one<StaffCashShift>("SELECT * FROM staff_cash_shifts WHERE id = ? AND business_id = ?", shift_id,
                                           claims.business_id);
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row || (claims.outlet_id && *claims.outlet_id != (*row)->outlet_id))
        return std::unexpected(Error::not_found("Shift not found"));
    auto today = time::current_business_date(c, (*row)->outlet_id, claims.business_id, state.clock.now());
    if (!today) return std::unexpected(db_error(today.error()));
    auto filter = unpaid_shift_filter(c, claims.business_id, **row, *today);
    if (!filter) return std::unexpected(db_error(filter.error()));
    const std::string sql =
        "SELECT id, bill_number, total_amount, paid_amount, created_at, business_date, "
        "deferred_at " +
        filter->text + " ORDER BY created_at, id";
    auto bills = query_binds_all<UnpaidBill>(c, sql, filter->binds);
    if (!bills) return std::unexpected(db_error(bills.error()));
    return std::move(*bills);
}

namespace {

// RFC 3339 names its zone ("Z" or an offset); SQLite's own form does not,
// and a time without a zone cannot be placed on a local calendar.
bool has_zone(std::string_view t) {
    if (t.empty()) return false;
    if (t.back() == 'Z' || t.back() == 'z') return true;
    return t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':';
}

struct NoticeRow {
    std::string opened_at;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(NoticeRow, (), (opened_at, name))

// The notice's reads once the outlet and the business are known.
std::expected<std::optional<OpenShiftInfo>, db::DbError> read_open_drawer(runtime::AppState& state,
                                                                          std::string_view business_id,
                                                                          std::string_view outlet_id) {
    auto row = state.pool->query_one<NoticeRow>(
        "SELECT s.opened_at AS opened_at, m.name AS name FROM staff_cash_shifts s LEFT JOIN staff_members m "
        "ON m.id = s.staff_id WHERE s.business_id = ? AND s.outlet_id = ? AND s.locked_at IS NULL "
        "ORDER BY s.opened_at ASC LIMIT 1",
        business_id, outlet_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<OpenShiftInfo>();
    auto zone = time::outlet_timezone_pooled(*state.pool, outlet_id, business_id);
    if (!zone) return std::unexpected(std::move(zone.error()));
    auto formats = time::outlet_date_time_format(*state.pool, outlet_id, business_id);
    if (!formats) return std::unexpected(std::move(formats.error()));
    OpenShiftInfo info;
    info.staff_name = std::move((*row)->name);
    info.opened_at = std::move((*row)->opened_at);
    if (has_zone(info.opened_at)) {
        if (auto at = base::parse_timestamp(info.opened_at)) info.opened_on = time::local_date_string(*zone, *at);
    }
    info.timezone = zone->name();
    info.date_format = std::move(formats->date_format);
    info.time_format = std::move(formats->time_format);
    return std::optional<OpenShiftInfo>(std::move(info));
}

}  // namespace

std::expected<std::optional<OpenShiftInfo>, http::Response> open_drawer_notice(runtime::AppState& state,
                                                                               const OutletParams& params) {
    auto outlet = access::check_requested_outlet(state, params.outlet_id);
    if (!outlet) return std::unexpected(http::Response(outlet.error()));
    if (!*outlet) return std::optional<OpenShiftInfo>();
    auto business = runtime::cloud_state_get(state, "selected_business_id");
    if (!business) return std::optional<OpenShiftInfo>();
    auto info = read_open_drawer(state, *business, **outlet);
    if (!info) {
        log::error(log::target::kCashShifts, "Open-drawer notice failed error={}", info.error().text());
        return std::unexpected(http::Response(http::ApiErrorReply(500, "Could not load the open drawer")));
    }
    return std::move(*info);
}

}  // namespace plivon::cash_shifts
