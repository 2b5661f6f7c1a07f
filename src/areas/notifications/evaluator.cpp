/*
 * Runs the evaluation pass on the state's task runner and logs what came of it. A pass that
 * changed nothing, or was skipped because another ran shortly before, logs nothing.
 */
#include "areas/notifications/evaluator.hpp"

#include "areas/notifications/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::notifications {
namespace {

// One pass of the task. A failed pass is logged and the next one tries
// again.
void notification_evaluator(runtime::AppState& state) {
    // The error ends here and is not handed to the runner, so one failed pass does not end the
    // schedule.
    auto outcome = run_evaluation_pass(state);
    if (!outcome) {
        log::warn(log::target::kNotifications, "notification evaluation failed: {}", outcome.error().text());
    } else if (outcome->raised > 0 || outcome->resolved > 0) {
        log::info(log::target::kNotifications, "notifications raised {}, resolved {}", outcome->raised,
                  outcome->resolved);
    }
}

}  // namespace

bool start_notification_evaluator(runtime::AppState& state) {
    // The callback ignores the stop signal, so a pass that has begun runs to its end.
    return state.tasks().every("notification-evaluator", kEvaluationPeriod,
                               [&state](const runtime::StopSignal&) { notification_evaluator(state); });
}

}  // namespace plivon::notifications
