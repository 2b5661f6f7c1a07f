#pragma once
// The notification evaluator: a periodic task on the state's task runner
// that runs an evaluation pass every kEvaluationPeriod, from one period after
// it starts until the runner stops (a pass in progress then ends first). The
// start-up routine starts it once.

#include "runtime/app_state.hpp"

namespace plivon::notifications {

// Registers `notification_evaluator` with state.tasks(); false when the
// runner is stopping. The task uses `state` until the runner stops, which
// the state outlives.
bool start_notification_evaluator(runtime::AppState& state);

}  // namespace plivon::notifications
