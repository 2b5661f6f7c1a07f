#pragma once
// The background tasks that the start-up routine starts once the server
// listens, and stops (waking and joining each) when the server stops.

#include <chrono>
#include <memory>

#include "platform/memory.hpp"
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

    // Starts every task once; a second call does nothing. The heap's free
    // memory is handed back every `malloc_trim_period`.
    void start(const runtime::AppStatePtr& state,
               std::chrono::milliseconds malloc_trim_period = platform::kMallocTrimPeriod);
    // Stops every task and waits for it; safe to call more than once.
    void stop();

private:
    bool started_ = false;
    std::unique_ptr<notifications::EvaluatorTask> notification_evaluator_;
    std::unique_ptr<platform::MallocTrimmer> malloc_trimmer_;
};

}  // namespace plivon::app
