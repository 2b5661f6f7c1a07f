#pragma once
// The SQL of the business day. Every statement keyed by a request value is
// scoped to the caller's business, and every value is bound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/business_day/records.hpp"
#include "db/connection.hpp"

namespace plivon::business_day::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// An open session of an earlier business date.
struct StaleSession {
    std::string id;
    std::string business_date;
    std::string opened_at;
};
BOOST_DESCRIBE_STRUCT(StaleSession, (), (id, business_date, opened_at))

// The outlet's open sessions dated before `today`, oldest date first, then
// by opening time.
Result<std::vector<StaleSession>> stale_sessions(db::Connection& conn, std::string_view business_id,
                                                 std::string_view outlet_id, std::string_view today);
// Closes one open session; a session no longer open is left alone.
Result<std::int64_t> close_session_row(db::Connection& conn, std::string_view id, std::string_view closed_at,
                                       const std::optional<std::string>& closed_by);

// The session of a day: an open one before any other, the first opened
// among equals.
Result<std::optional<std::string>> session_for_day(db::Connection& conn, std::string_view business_id,
                                                   std::string_view outlet_id, std::string_view business_date);
// Any one open session of the day.
Result<std::optional<BusinessSession>> open_session_of_day(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view business_date);
// The outlet's `eod_mode`; outer none: no outlet row of the business.
Result<std::optional<std::optional<std::string>>> outlet_eod_mode(db::Connection& conn, std::string_view outlet_id,
                                                                  std::string_view business_id);
struct NewSession {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> shift_name;
    std::string opened_at;
    std::optional<std::string> opened_by;
};
Result<void> insert_session(db::Connection& conn, const NewSession& session);

Result<std::optional<BusinessSession>> session_by_id(db::Connection& conn, std::string_view id);
Result<std::optional<BusinessSession>> session_of_business(db::Connection& conn, std::string_view id,
                                                           std::string_view business_id);
Result<std::vector<BusinessSession>> list_sessions(db::Connection& conn, std::string_view business_id,
                                                   const OutletStatusDateParams& filters);
// The outlet's open session opened last.
Result<std::optional<BusinessSession>> active_session(db::Connection& conn, std::string_view business_id,
                                                      std::string_view outlet_id);

// The outlet and date of a session of the business; only an open one when
// `open_only`.
struct SessionDay {
    std::string outlet_id;
    std::string business_date;
};
BOOST_DESCRIBE_STRUCT(SessionDay, (), (outlet_id, business_date))
Result<std::optional<SessionDay>> session_day(db::Connection& conn, std::string_view id, std::string_view business_id,
                                              bool open_only);
// The outlet of a session of the business (any status).
Result<std::optional<std::string>> session_outlet(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id);
// Unlocked cash drawers of the day of an open session of the business.
Result<std::int64_t> open_drawers_of_session_day(db::Connection& conn, std::string_view session_id,
                                                 std::string_view business_id);

// The day's figures a close by hand declares.
struct DayTotals {
    double total_sales = 0;
    std::int64_t total_orders = 0;
    std::int64_t total_bills = 0;
    double total_tax = 0;
    double total_discount = 0;
    double cash_in_hand = 0;
};
struct UnpaidRow {
    double unpaid_total = 0;
    std::int64_t unpaid_count = 0;
};
BOOST_DESCRIBE_STRUCT(UnpaidRow, (), (unpaid_total, unpaid_count))
// Bills of the day that are neither paid, voided, carried forward nor deleted.
Result<UnpaidRow> unpaid_bills_of_day(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                                      std::string_view business_date);
Result<DayTotals> day_totals(db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
                             std::string_view business_date);
// Closes an open session of the business with the declared figures.
Result<std::int64_t> close_with_totals(db::Connection& conn, std::string_view session_id, std::string_view business_id,
                                       std::string_view closed_at, std::string_view closed_by, const DayTotals& totals);

}  // namespace plivon::business_day::store
