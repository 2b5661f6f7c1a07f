#include "app/background_tasks.hpp"

#include "areas/notifications/evaluator.hpp"
#include "runtime/app_state.hpp"

namespace plivon::app {

BackgroundTasks::BackgroundTasks() = default;
BackgroundTasks::~BackgroundTasks() { stop(); }

void BackgroundTasks::start(const runtime::AppStatePtr& state) {
    if (started_) return;
    started_ = true;
    notification_evaluator_ = notifications::start_notification_evaluator(state);
}

void BackgroundTasks::stop() {
    if (notification_evaluator_) notification_evaluator_->stop();
}

}  // namespace plivon::app
