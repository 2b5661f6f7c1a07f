// Pieces the drawer services share.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/support.hpp"
#include "areas/common/error.hpp"
#include "areas/common/rows.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "time/clock_check.hpp"
#include "time/clock_guard.hpp"

namespace plivon::cash_shifts {

using common::Error;

// Runs on the connection passed in, so when that connection has a transaction open, the outbox row
// commits or rolls back together with the drawer's write.
std::expected<void, db::DbError> record_shift(db::Connection& conn, std::string_view id) {
    return outbox::record_sync_operation(conn, outbox::Entity::kStaffCashShift, id, outbox::Op::kUpsert);
}

// Matches the date by equality, so an open drawer with a NULL business_date or an earlier date is
// not found here. None means no open drawer for that day, while a failed query comes back as the
// error.
std::expected<std::optional<StaffCashShift>, db::DbError> open_shift_of_day(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view outlet_id,
                                                                            std::string_view today) {
    // There is no ORDER BY, so if several drawers are open on the date, which one is returned is
    // unspecified.
    return conn.query_one<StaffCashShift>(
        "SELECT * FROM staff_cash_shifts WHERE business_id = ? AND outlet_id = ? AND locked_at IS NULL "
        "AND business_date = ? LIMIT 1",
        business_id, outlet_id, today);
}

// The 409 of unresolved bills (a drawer's or a day's).
Error unresolved_bills(std::string_view text, const UnpaidFigures& u) {
    // The figures are passed on as given: two bills owing 30 and 12.5 arrive as count 2 and total
    // 42.5, and go out the same.
    return Error::conflict(text)
        .with("code", "unresolved_bills")
        .with("unpaid_count", u.count)
        .with("unpaid_total", u.total);
}

// The 403 of a missing right, naming it.
Error missing_right(std::string_view permission) {
    // The permission goes out as a one-element array, so "required" is a list even for a single
    // right.
    return Error::forbidden()
        .with("required", nlohmann::json::array({std::string(permission)}))
        .with("required_label", std::string(access::permission_description(permission)));
}

// Call it only after the commit, since another connection does not see uncommitted changes.
std::expected<StaffCashShift, Error> read_shift_back(runtime::AppState& state, std::string_view id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto row = (*conn)->query_one<StaffCashShift>("SELECT * FROM staff_cash_shifts WHERE id = ?", id);
    if (!row) return std::unexpected(db_error(row.error()));
    // The outer check caught a failed query; this one catches a query that worked but found no
    // row, which is an error here because the caller expects the drawer to exist.
    if (!*row) return std::unexpected(db_error(db::DbError::row_not_found()));
    return std::move(**row);
}

// On none, `tx` is still open and the caller carries on with it. After a clock refusal it has been
// rolled back, so the caller must return the error and write nothing more through it. A failed
// verdict query returns before that rollback.
std::optional<Error> guard_device_clock(runtime::AppState& state, db::ImmediateTransaction& tx,
                                        const access::Claims& claims, std::string_view outlet_id,
                                        std::string_view today) {
    auto verdict = time::clock_guard_verdict(tx.conn(), claims.business_id, outlet_id, today);
    if (!verdict) return db_error(verdict.error());
    if (!*verdict) return std::nullopt;
    // The guard records the refusal in a transaction of its own, so this one
    // is given back first.
    (void)tx.rollback();
    const time::ClockMismatch mismatch = **verdict;
    (void)time::enforce_clock_guard(state, claims.sub, claims.business_id, outlet_id, mismatch, true);
    // The refusal is returned whether or not the rollback and the recording succeeded, as both
    // results are discarded.
    return Error::conflict(time::clock_guard_block_text(true, mismatch))
        .with("code", std::string(time::kClockGuardCode))
        .with("device_business_date", mismatch.device_business_date)
        .with("last_bill_business_date", mismatch.last_bill_business_date);
}

// Looks up by id alone, without a business filter. An unknown id is not an error: it yields a
// default-constructed value.
std::expected<common::StaffNameCode, db::DbError> staff_name_code(db::Connection& conn, std::string_view staff_id) {
    auto row = conn.query_one<common::StaffNameCode>(
        "SELECT name AS staff_name, staff_code FROM staff_members WHERE id = ?", staff_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(common::StaffNameCode{});
}

}  // namespace plivon::cash_shifts
