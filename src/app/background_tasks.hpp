#pragma once
// The background tasks that the start-up routine starts once the server
// listens, and stops (waking and joining each) when the server stops.

#include <memory>

#include "runtime/app_state.hpp"

namespace plivon::notifications {
class EvaluatorTask;
}

namespace plivon::app {

class BackgroundTasks {
public:
    BackgroundTasks();
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Starts every task once; a second call does nothing.
    void start(const runtime::AppStatePtr& state);
    // Stops every task and waits for it; safe to call more than once.
    void stop();

private:
    bool started_ = false;
    std::unique_ptr<notifications::EvaluatorTask> notification_evaluator_;
};

}  // namespace plivon::app
