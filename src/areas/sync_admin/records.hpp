#pragma once
// Sending a range of sales again and moving bills to another business date:
// the request and reply records, and one bill's move as the cloud's command
// lists it.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::sync_admin {

// The body of both resend routes: the first and last business date of the
// range (inclusive), each written YYYY-MM-DD.
struct ResendRange {
    std::string from;
    std::string to;
};
BOOST_DESCRIBE_STRUCT(ResendRange, (), (from, to))

// What a range holds (the reply of both resend routes).
struct ResendPreview {
    std::int64_t bills = 0;
    std::int64_t orders = 0;
    std::int64_t order_items = 0;
    std::int64_t order_item_addons = 0;
    std::int64_t payments = 0;
    std::int64_t days = 0;
    double total_amount = 0;
    // The earliest business date of any live bill of the business and outlet,
    // whatever the range.
    std::optional<std::string> first_business_date;
};
BOOST_DESCRIBE_STRUCT(ResendPreview, (),
                      (bills, orders, order_items, order_item_addons, payments, days, total_amount,
                       first_business_date))

// One bill to move: its id, the business date (YYYY-MM-DD) and the business
// session it moves to, each trimmed.
struct BillDateMove {
    std::string id;
    std::string business_date;
    std::string session_id;
};

}  // namespace plivon::sync_admin
