#pragma once
// The business day: the session row and its JSON form, the bodies and
// queries of the session routes, and the replies of the business-date and
// trading-hours routes.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"
#include "areas/inventory/records.hpp"
#include "time/business_time.hpp"

namespace plivon::business_day {

// One business day of one outlet: the first ten columns of
// `business_sessions`. The six declared day figures stay in the table.
struct BusinessSession {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> shift_name;
    std::string status;
    std::string opened_at;
    std::optional<std::string> closed_at;
    std::optional<std::string> opened_by;
    std::optional<std::string> closed_by;
};
BOOST_DESCRIBE_STRUCT(BusinessSession, (),
                      (id, business_id, outlet_id, business_date, shift_name, status, opened_at, closed_at, opened_by,
                       closed_by))

// The session columns every query selects, by name.
inline constexpr std::string_view kSessionColumns =
    "id, business_id, outlet_id, business_date, shift_name, status, opened_at, closed_at, opened_by, closed_by";

struct OpenSessionRequest {
    std::string outlet_id;
    std::optional<std::string> shift_name;
    std::optional<std::string> business_date;
};
BOOST_DESCRIBE_STRUCT(OpenSessionRequest, (), (outlet_id, shift_name, business_date))

struct CloseSessionRequest {
    std::optional<std::string> notes;  // accepted, not kept
    bool refuse_if_drawers_open = false;

    static constexpr std::array<std::string_view, 1> json_defaulted{"refuse_if_drawers_open"};
};
BOOST_DESCRIBE_STRUCT(CloseSessionRequest, (), (notes, refuse_if_drawers_open))

// The closed session followed by the daily-item stock the close zeroed.
struct EodStockResult {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> shift_name;
    std::string status;
    std::string opened_at;
    std::optional<std::string> closed_at;
    std::optional<std::string> opened_by;
    std::optional<std::string> closed_by;
    std::vector<inventory::ZeroedStockItem> written_off;
    std::vector<inventory::ZeroedStockItem> reset_to_zero;
};
BOOST_DESCRIBE_STRUCT(EodStockResult, (),
                      (id, business_id, outlet_id, business_date, shift_name, status, opened_at, closed_at, opened_by,
                       closed_by, written_off, reset_to_zero))

// Filters of the session list; only `outlet_id` serves the active lookup.
struct OutletStatusDateParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_date;
    std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(OutletStatusDateParams, (), (outlet_id, business_date, status))

struct OutletParams {
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(OutletParams, (), (outlet_id))

// An outlet's week with the business-day facts that depend on it.
struct TradingHours {
    std::string business_date;
    std::string day_ends_at;
    std::string timezone;
    std::string date_format;
    std::string time_format;
    std::optional<std::vector<time::TradingDay>> hours;
    bool refresh_pending = false;
};
BOOST_DESCRIBE_STRUCT(TradingHours, (),
                      (business_date, day_ends_at, timezone, date_format, time_format, hours, refresh_pending))

struct RefreshStarted {
    std::string status = "refreshing";
};
BOOST_DESCRIBE_STRUCT(RefreshStarted, (), (status))

// A business day as the cloud sends it, for the pull's merge (converter in
// sync/cloud_rows).
struct CloudBusinessSession {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudBusinessSession,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<std::string>, business_date)
        (std::optional<std::string>, shift_name)
        (std::string, status, "open")
        (std::optional<std::string>, opened_at)
        (std::optional<std::string>, closed_at)
        (std::optional<std::string>, opened_by)
        (std::optional<std::string>, closed_by)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "outlet_id", .newer = common::CloudNewer::keep},
        // The date the row gives, else that of its opening.
        {.field = "business_date", .read = common::CloudRead::none, .newer = common::CloudNewer::keep},
        {.field = "shift_name", .newer = common::CloudNewer::keep},
        {.field = "opened_at", .newer = common::CloudNewer::keep},
        {.field = "opened_by", .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::business_day
