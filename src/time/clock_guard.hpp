#pragma once
// The device clock checks: a device whose business date is earlier than the
// newest bill's is recorded once per outlet and device date.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "db/connection.hpp"

namespace plivon::time {

struct ClockMismatch {
    std::string device_business_date;
    std::string last_bill_business_date;
};
BOOST_DESCRIBE_STRUCT(ClockMismatch, (), (device_business_date, last_bill_business_date))

// The outlet's newest bill date when it is later than the device's date
// (compared as texts), else none.
std::expected<std::optional<ClockMismatch>, db::DbError> last_bill_business_date(db::Connection& conn,
                                                                                 std::string_view business_id,
                                                                                 std::string_view outlet_id,
                                                                                 std::string_view device_business_date);

// Records a device clock behind the newest bill, once per outlet and device
// business date (audit row "device_clock"/"device_clock_behind" and a
// warning), and returns the two dates while it is behind.
std::expected<std::optional<ClockMismatch>, db::DbError> record_device_clock_behind(
    db::Connection& conn, const std::optional<std::string>& actor_id, std::string_view business_id,
    std::string_view outlet_id, std::string_view device_business_date,
    std::chrono::system_clock::time_point device_time);

}  // namespace plivon::time
