#pragma once
// GET /api/v1/audit: the newest entries of the caller's business's audit log.

#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {
class RouteBinder;
}
namespace plivon::audit_log {

// Filters of the audit-log route. A key that is present sets its filter,
// even with an empty value.
struct AuditParams {
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> actor_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};
BOOST_DESCRIBE_STRUCT(AuditParams, (), (entity_type, entity_id, actor_id, date_from, date_to))

// One `audit_log` row as stored.
using AuditLogRow = audit::StoredAuditRow;

// One entry as the route sends it; `changes` is the JSON value the row
// holds (null when the column is NULL or holds text that is not JSON).
struct AuditEntry {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string entity_type;
    std::string entity_id;
    std::string action;
    std::optional<std::string> actor_id;
    std::optional<std::string> actor_name;
    std::optional<std::string> actor_role;
    std::optional<std::string> device_id;
    std::optional<nlohmann::json> changes;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(AuditEntry, (),
                      (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, actor_name, actor_role,
                       device_id, changes, created_at))

inline constexpr int kAuditListLimit = 100;

// The handler; the caller's claims are on the request.
http::Response list_audit_log(const runtime::AppState& state, http::Request& request);

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::audit_log
