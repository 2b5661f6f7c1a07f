#include "app/background_tasks.hpp"

#include <chrono>
#include <memory>

#include "areas/notifications/evaluator.hpp"
#include "platform/memory.hpp"
#include "runtime/app_state.hpp"

namespace plivon::app {

BackgroundTasks::BackgroundTasks() = default;
BackgroundTasks::~BackgroundTasks() { stop(); }

void BackgroundTasks::start(const runtime::AppStatePtr& state, std::chrono::milliseconds malloc_trim_period) {
    if (started_) return;
    started_ = true;
    notification_evaluator_ = notifications::start_notification_evaluator(state);
    malloc_trimmer_ = std::make_unique<platform::MallocTrimmer>(malloc_trim_period);
}

void BackgroundTasks::stop() {
    if (notification_evaluator_) notification_evaluator_->stop();
    if (malloc_trimmer_) malloc_trimmer_->stop();
}

}  // namespace plivon::app
