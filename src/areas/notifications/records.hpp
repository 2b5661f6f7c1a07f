#pragma once
// Stored alerts as the routes return them, and the bodies of the routes.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon::notifications {

// One row of `notifications` as the routes return it: an object with the
// table's columns as keys, in column order (id, business_id, outlet_id,
// type, severity, dedupe_key, params, subject_type, subject_id, link,
// required_perm, created_at, updated_at, resolved_at, read_at, read_by,
// dismissed_at, dismissed_by); `params` is the stored JSON object.
using Notification = nlohmann::ordered_json;

// The query of the list: `status` is "open" (the default: neither resolved
// nor dismissed), "unread", "read", "dismissed", "resolved" or "all".
struct StatusLimitParams {
    std::optional<std::string> status;
    std::optional<std::string> outlet_id;
    std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(StatusLimitParams, (), (status, outlet_id, limit))

struct UnreadCount {
    std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(UnreadCount, (), (count))

struct UpdatedCount {
    std::int64_t updated = 0;
};
BOOST_DESCRIBE_STRUCT(UpdatedCount, (), (updated))

}  // namespace plivon::notifications
