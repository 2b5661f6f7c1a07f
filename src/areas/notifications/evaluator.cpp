#include "areas/notifications/evaluator.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "areas/notifications/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "runtime/app_state.hpp"

namespace plivon::notifications {
namespace {

class ThreadTask final : public EvaluatorTask {
public:
    explicit ThreadTask(runtime::AppStatePtr state)
        : state_(std::move(state)), thread_([this] { notification_evaluator(); }) {}
    ~ThreadTask() override { stop(); }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    // The body of the task: a pass per period until stopped. A failed pass
    // is logged and the next one tries again.
    void notification_evaluator() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kEvaluationPeriod, [this] { return stopping_; })) {
            lock.unlock();
            auto outcome = run_evaluation_pass(*state_);
            if (!outcome) {
                log::warn(log::target::kNotifications, "notification evaluation failed: {}", outcome.error().text());
            } else if (outcome->raised > 0 || outcome->resolved > 0) {
                log::info(log::target::kNotifications, "notifications raised {}, resolved {}", outcome->raised,
                          outcome->resolved);
            }
            lock.lock();
        }
    }

    runtime::AppStatePtr state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

std::unique_ptr<EvaluatorTask> start_notification_evaluator(runtime::AppStatePtr state) {
    return std::make_unique<ThreadTask>(std::move(state));
}

}  // namespace plivon::notifications
