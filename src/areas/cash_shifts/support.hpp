#pragma once
// Pieces the drawer services of this area share among their files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/cash_shifts/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/rows.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::cash_shifts {

inline constexpr std::string_view kOutletMissing = "outlet_id missing in token";

inline common::Error db_error(const db::DbError& e) { return common::Error::database(e); }

namespace detail {
template <class T, bool all, std::size_t... I>
auto query_binds_seq(db::Connection& conn, std::string_view sql, const std::vector<std::string>& b,
                     std::index_sequence<I...>) {
    if constexpr (all) {
        return conn.query_all<T>(sql, b[I]...);
    } else {
        return conn.query_one<T>(sql, b[I]...);
    }
}

// A statement whose binds are known only at run time: two to five texts of
// a filter built by branch (never "? IS NULL OR").
template <class T, bool all>
auto query_binds(db::Connection& conn, std::string_view sql, const std::vector<std::string>& b)
    -> decltype(query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<2>{})) {
    switch (b.size()) {
        case 2: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<2>{});
        case 3: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<3>{});
        case 4: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<4>{});
        case 5: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<5>{});
        default: return std::unexpected(db::DbError::bind("a drawer filter binds two to five values"));
    }
}
}  // namespace detail

template <class T>
std::expected<std::optional<T>, db::DbError> query_binds_one(db::Connection& conn, std::string_view sql,
                                                             const std::vector<std::string>& binds) {
    return detail::query_binds<T, false>(conn, sql, binds);
}
template <class T>
std::expected<std::vector<T>, db::DbError> query_binds_all(db::Connection& conn, std::string_view sql,
                                                           const std::vector<std::string>& binds) {
    return detail::query_binds<T, true>(conn, sql, binds);
}

// The drawer's outbox row.
std::expected<void, db::DbError> record_shift(db::Connection& conn, std::string_view id);

// The outlet's open drawer of the business date, if any.
std::expected<std::optional<StaffCashShift>, db::DbError> open_shift_of_day(db::Connection& conn,
                                                                            std::string_view business_id,
                                                                            std::string_view outlet_id,
                                                                            std::string_view business_date);

// A drawer read by id alone on a pooled connection, after its write
// transaction has given its connection back.
std::expected<StaffCashShift, common::Error> read_shift_back(runtime::AppState& state, std::string_view id);

// Name and code of a staff member; both none without the row.
std::expected<common::StaffNameCode, db::DbError> staff_name_code(db::Connection& conn, std::string_view staff_id);

// The refusal of opening a drawer on a device whose date is behind the last
// bill. Rolls `tx` back before the guard records the refusal in a write
// transaction of its own; none when the guard lets the request go on.
std::optional<common::Error> guard_device_clock(runtime::AppState& state, db::ImmediateTransaction& tx,
                                                const access::Claims& claims, std::string_view outlet_id,
                                                std::string_view today);

// 409 unresolved_bills with the count and what the bills still owe.
common::Error unresolved_bills(std::string_view text, const UnpaidFigures& unpaid);

// 403 naming the missing permission and its description.
common::Error missing_right(std::string_view permission);

// What closing the day decided before the drawer is written: the open
// sessions of the day and the daily stock zeroed.
struct DayClosePlan {
    std::vector<std::string> sessions;
    std::vector<inventory::ZeroedStockItem> written_off;
    std::vector<inventory::ZeroedStockItem> reset_to_zero;
};

// The day-close guards (closing stock count, other open drawers), the day's
// open sessions and the end-of-day stock, on End Shift's transaction.
std::expected<DayClosePlan, common::Error> prepare_day_close(db::Connection& conn, const access::Claims& claims,
                                                             const StaffCashShift& shift, std::string_view day,
                                                             base::SystemTime at);

// Closes the day's sessions with their totals once the drawer is written;
// a session no longer open is skipped.
std::optional<common::Error> close_day_sessions(db::Connection& conn, const access::Claims& claims,
                                                const std::vector<std::string>& sessions, std::string_view now);

// After the commit: the tills refresh their items when stock was zeroed.
void announce_day_close(runtime::AppState& state, const access::Claims& claims, const LockedShift& locked);

}  // namespace plivon::cash_shifts
