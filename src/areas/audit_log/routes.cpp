/*
 * Answers an audit-log query: the filters come from the query string, the rows from the audit
 * module, and each row becomes one entry of the JSON array sent back. The business is taken from
 * the caller's claims and not from a parameter, so filters only narrow the caller's own log. The
 * caller, the parameters and the pool are checked in that order before the database is read.
 */
#include "areas/audit_log/routes.hpp"
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/handler_kit.hpp"
#include "base/log_targets.hpp"

#include "access/route_table.hpp"
#include "audit/audit.hpp"
#include "base/log.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::audit_log {
namespace {

constexpr std::string_view kAuditLogRoutesTarget = log::target::kAudit;

}  // namespace

http::Response list_audit_log(const runtime::AppState& state, http::Request& request) {
    // The claims are dereferenced for the query below, so a request without them has to end here
    // even when the handler is called directly and not through its route.
    if (!request.caller) return http::Response::empty(401);
    auto params = access::query_params<AuditParams>(request);
    if (!params) return std::move(params.error());
    if (!state.pool) return http::ApiErrorReply::internal("database unavailable");

    const audit::AuditFilter filter{params->entity_type, params->entity_id, params->actor_id, params->date_from,
                                    params->date_to};
    auto rows = audit::list_audit_log(*state.pool, request.caller->business_id, filter, kAuditListLimit);
    if (!rows) return http::ApiErrorReply::internal(rows.error().text());

    std::vector<AuditEntry> entries;
    entries.reserve(rows->size());
    for (AuditLogRow& row : *rows) {
        // The initialisers go by position and must follow the field order of AuditEntry;
        // neighbours share a type, so a swap would still compile. The nullopt holds the place of
        // changes, filled in below.
        AuditEntry e{std::move(row.id),
                     std::move(row.business_id),
                     std::move(row.outlet_id),
                     std::move(row.entity_type),
                     std::move(row.entity_id),
                     std::move(row.action),
                     std::move(row.actor_id),
                     std::move(row.actor_name),
                     std::move(row.actor_role),
                     std::move(row.device_id),
                     std::nullopt,
                     std::move(row.created_at)};
        if (row.changes) {
            // One unreadable entry does not hide the rest of the log.
            nlohmann::json value = nlohmann::json::parse(*row.changes, nullptr, false);
            if (value.is_discarded()) {
                // The id is read from e because row.id has been moved from by now.
                log::warn(kAuditLogRoutesTarget, "audit entry {} holds changes that are not JSON; listed as null",
                          e.id);
            } else {
                e.changes = std::move(value);
            }
        }
        entries.push_back(std::move(e));
    }
    return http::Response::json(200, json::to_json(entries));
}

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/audit", state,
                           [](runtime::AppState& s, http::Request& request) { return list_audit_log(s, request); });
}

}  // namespace plivon::audit_log
