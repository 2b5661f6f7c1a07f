#include "runtime/tasks.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/panic.hpp"

namespace plivon::runtime {
namespace {

constexpr std::string_view kTasksTarget = log::target::kTasks;

// The runner whose task the calling thread runs, if any: stop() from a body
// would wait for that body.
thread_local const TaskRunner* t_current_runner = nullptr;

// Thread names are cut at 15 bytes by the kernel.
void name_thread(std::thread& thread, const std::string& name) {
    (void)pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

bool StopSignal::stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, duration, [&] { return state_->stopped; });
}

StopSource::StopSource() : state_(std::make_shared<StopSignal::State>()) {}

void StopSource::request_stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->changed.notify_all();
}

bool StopSource::stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() { stop(std::chrono::milliseconds(0)); }

bool TaskRunner::spawn(std::string name, Body body) {
    return start(std::move(name), std::move(body), std::nullopt, std::chrono::milliseconds(0));
}

bool TaskRunner::every(std::string name, std::chrono::milliseconds period, Body body) {
    return every(std::move(name), period, std::move(body), period);
}

bool TaskRunner::every(std::string name, std::chrono::milliseconds period, Body body,
                       std::chrono::milliseconds first_delay) {
    return start(std::move(name), std::move(body), period, first_delay);
}

bool TaskRunner::start(std::string name, Body body, std::optional<std::chrono::milliseconds> period,
                       std::chrono::milliseconds first_delay) {
    reap_finished();
    std::lock_guard lock(mutex_);
    if (stopping_) {
        log::warn(kTasksTarget, "Task '{}' not started: the server is stopping", log::untrusted(name));
        return false;
    }
    Task& task = tasks_.emplace_back();
    task.name = std::move(name);
    task.body = std::move(body);
    task.period = period;
    task.first_delay = first_delay;
    task.busy = !period;
    try {
        // The thread waits for `mutex_` before it marks itself done, so it
        // cannot end before its handle is stored.
        task.thread = std::thread([this, &task] { run(task); });
    } catch (const std::system_error& e) {
        log::error(kTasksTarget, "Task '{}' not started: no thread ({})", log::untrusted(task.name), e.what());
        tasks_.pop_back();
        return false;
    }
    name_thread(task.thread, task.name);
    return true;
}

void TaskRunner::run(Task& task) {
    t_current_runner = this;
    const StopSignal signal = source_.signal();
    const auto run_body = [&] {
        set_busy(task, true);
        base::run_guarded(task.name, [&] { task.body(signal); });
        set_busy(task, false);
    };
    if (!task.period) {
        run_body();
    } else if (!signal.wait_for(task.first_delay)) {
        do {
            run_body();
        } while (!signal.wait_for(*task.period));
    }
    {
        std::lock_guard lock(mutex_);
        task.done = true;
    }
    finished_.notify_all();
}

void TaskRunner::set_busy(Task& task, bool busy) {
    std::lock_guard lock(mutex_);
    task.busy = busy;
}

void TaskRunner::reap_finished() {
    std::list<Task> finished;
    {
        std::lock_guard lock(mutex_);
        // Once stopping, stop() joins every thread itself.
        if (stopping_) return;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), tasks_, it);
            it = next;
        }
        if (finished.empty()) return;
        ++reaping_;
    }
    for (Task& task : finished) task.thread.join();
    finished.clear();  // the bodies, with what they captured
    {
        std::lock_guard lock(mutex_);
        --reaping_;
    }
    finished_.notify_all();
}

void TaskRunner::stop(std::chrono::milliseconds grace) {
    if (t_current_runner == this) {
        log::error(kTasksTarget, "A task asked its own runner to stop; refused (it would wait for itself)");
        return;
    }
    std::lock_guard once(stop_mutex_);
    if (stopped_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    source_.request_stop();

    {
        std::unique_lock lock(mutex_);
        const auto all_done = [&] { return std::ranges::all_of(tasks_, [](const Task& task) { return task.done; }); };
        if (!finished_.wait_for(lock, grace, all_done)) {
            for (const Task& task : tasks_) {
                // A periodic task between runs is ending, not cut short.
                if (task.done || !task.busy) continue;
                log::warn(kTasksTarget,
                          "Task '{}' cut short by the shutdown: still running {} ms after it was asked to stop; "
                          "waiting for it to end",
                          log::untrusted(task.name), grace.count());
            }
        }
    }
    // No task joins or leaves the list from here on (start refuses, reaping
    // has stopped), so it is walked without the lock while the threads end.
    for (Task& task : tasks_) task.thread.join();
    std::list<Task> all;
    {
        std::unique_lock lock(mutex_);
        all.swap(tasks_);
        // A spawn that was reaping finished tasks when the stop began joins
        // their threads; those are waited for too.
        finished_.wait(lock, [&] { return reaping_ == 0; });
    }
    all.clear();
    stopped_ = true;
}

bool TaskRunner::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::vector<std::string> TaskRunner::active() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Task& task : tasks_) {
        if (!task.done) names.push_back(task.name);
    }
    return names;
}

}  // namespace plivon::runtime
