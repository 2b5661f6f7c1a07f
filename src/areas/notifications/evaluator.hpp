#pragma once
// The notification evaluator: a background task that runs an evaluation
// pass every kEvaluationPeriod, from one period after start-up until it is
// stopped. The start-up routine starts it once; stopping it (or destroying
// the handle) wakes it and waits for a pass in progress to end.

#include <memory>

#include "runtime/app_state.hpp"

namespace plivon::notifications {

class EvaluatorTask {
public:
    virtual ~EvaluatorTask() = default;
    virtual void stop() = 0;
};

// Starts `notification_evaluator` on its own thread with a copy of the state.
std::unique_ptr<EvaluatorTask> start_notification_evaluator(runtime::AppStatePtr state);

}  // namespace plivon::notifications
