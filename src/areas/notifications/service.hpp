#pragma once
// Stored alerts: the owner's list with read and dismiss, and the evaluator
// that raises and withdraws the stock alerts.
//
// Stock rules (per level of an item that has a reorder level):
//   "stock.out_of_stock" (critical) while the quantity is 0 or below;
//   "stock.low" (warning) while it is above 0 and at most the reorder level.
// A reorder level is the owner's statement that an item's stock is watched;
// items without one raise nothing. Placeholder levels and deleted items are
// left out. One live row per condition and business (the dedupe key is
// "<type>:<outlet id>:<item id>"); a row is withdrawn (resolved) once its
// condition clears, also when it was dismissed, so the condition alerts
// again when it comes back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/notifications/records.hpp"
#include "db/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::notifications {

using Error = common::Error;

// How often the evaluator runs a pass.
inline constexpr std::chrono::seconds kEvaluationPeriod{60};

std::expected<std::vector<Notification>, Error> list_notifications(runtime::AppState& state,
                                                                   const access::Claims& caller,
                                                                   const StatusLimitParams& query);
std::expected<UnreadCount, Error> unread_count(runtime::AppState& state, const access::Claims& caller);
std::expected<Notification, Error> mark_read(runtime::AppState& state, const access::Claims& caller,
                                             std::string_view id);
std::expected<Notification, Error> dismiss(runtime::AppState& state, const access::Claims& caller, std::string_view id);
std::expected<UpdatedCount, Error> mark_all_read(runtime::AppState& state, const access::Claims& caller);
std::expected<UpdatedCount, Error> dismiss_all(runtime::AppState& state, const access::Claims& caller);

// An alert of the system itself, which no rule raises or withdraws (a restore
// the start undid, say): raised for every business of the database, one live
// row per business and dedupe key, seen by every caller of the business, and
// kept until dismissed.
struct SystemNotice {
    std::string type;      // "system.<what>"
    std::string severity;  // "critical", "warning" or "info"
    std::string dedupe_key;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
};
// The number of rows raised; the tills of each business are asked to refresh.
std::expected<std::int64_t, db::DbError> raise_system_notice(runtime::AppState& state, const SystemNotice& notice);

// What one evaluation pass did.
struct PassOutcome {
    bool claimed = false;  // false: another pass ran less than a period ago
    std::int64_t raised = 0;
    std::int64_t resolved = 0;
};

// One pass at the state's clock. It claims the pass through the key
// "notifications_last_evaluated_at" (skipping when the last pass is younger
// than kEvaluationPeriod), reads the stock without holding the writer lock,
// and writes only when something changed; then it asks the tills of each
// changed business to refresh their notifications.
std::expected<PassOutcome, db::DbError> run_evaluation_pass(runtime::AppState& state);

}  // namespace plivon::notifications
