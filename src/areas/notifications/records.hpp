#pragma once
// Stored alerts as the routes return them, and the bodies of the routes.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

namespace plivon::notifications {

// One row of `notifications`; `params` is the stored JSON object.
struct Notification {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;  // none: business-wide
    std::string type;                      // "stock.low", "stock.out_of_stock", ...
    std::string severity;                  // "info", "warning" or "critical"
    std::string dedupe_key;
    nlohmann::json params = nlohmann::json::object();
    std::optional<std::string> subject_type;
    std::optional<std::string> subject_id;
    std::optional<std::string> link;
    std::optional<std::string> required_perm;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> resolved_at;
    std::optional<std::string> read_at;
    std::optional<std::string> read_by;
    std::optional<std::string> dismissed_at;
    std::optional<std::string> dismissed_by;
};
BOOST_DESCRIBE_STRUCT(Notification, (),
                      (id, business_id, outlet_id, type, severity, dedupe_key, params, subject_type, subject_id,
                       link, required_perm, created_at, updated_at, resolved_at, read_at, read_by, dismissed_at,
                       dismissed_by))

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
