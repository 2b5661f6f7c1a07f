#pragma once
// The SQL of the resend routes and of the bill-date repair: what a range of
// business dates holds, and the reads that decide whether a bill may move.
// Every value is bound; the writes to other areas' tables go through their
// services, and the outbox's through outbox/.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "areas/sync_admin/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::sync_admin::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// The scope of a resend: the bills of the business and outlet whose business
// date (its date part) lies in the range, and what hangs off them.
struct ResendScope {
    std::string business_id;
    std::string outlet_id;
    std::string from;
    std::string to;
};

// The counts of the range, on the given connection (a transaction's, or a
// plain one).
Result<ResendPreview> count_resend_entities(db::Connection& conn, const ResendScope& scope);

// Queues every bill of the range again, with its orders, their lines and
// add-ons, and its payments, in that order (outbox/requeue.hpp).
Result<void> requeue_resend_entities(db::Connection& conn, const ResendScope& scope);

// The columns of a bill that decide its move.
struct BillPlace {
    std::optional<std::string> outlet_id;
    std::optional<std::string> business_date;
    std::optional<std::string> session_id;
};
BOOST_DESCRIBE_STRUCT(BillPlace, (), (outlet_id, business_date, session_id))
Result<std::optional<BillPlace>> bill_place(db::Connection& conn, std::string_view bill_id);

// The business date of the outlet's session with this id; none when the
// session does not exist or is another outlet's.
Result<std::optional<std::string>> session_date(db::Connection& conn, std::string_view session_id,
                                                std::string_view outlet_id);

// True when the outbox still holds a change of the bill, of one of its orders
// (those pointing at it and those its `order_ids` lists) or of one of its
// payments.
Result<bool> has_unsent_changes(db::Connection& conn, std::string_view bill_id);

}  // namespace plivon::sync_admin::store
