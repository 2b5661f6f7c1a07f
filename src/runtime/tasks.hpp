#pragma once
// Named background tasks: the work the server does off the request path
// (after-commit jobs such as an update ticket's print or a paid bill's stock
// deduction, and periodic passes such as the stock alerts), each started by
// name and all stopped together at shutdown.
//
// One thread per task. Bodies wait on devices and the database: a printer's
// connect and write limits, a busy database's retries, later the cloud. On a
// small fixed pool one slow printer would hold up the stock deduction queued
// behind it, and the long-lived loops (periodic passes, listeners) would each
// pin a worker for good; a thread costs little next to a printer's round
// trip, and a request starts at most a job or two. A finished task's thread
// is joined, and its body (with what the body captured) freed, by the next
// spawn or by stop, never by the task's own thread.
//
// Stopping: stop(grace) refuses new tasks, raises the stop signal (which ends
// every periodic task's wait between runs and every StopSignal::wait_for at
// once), then waits up to `grace` for the bodies still running. Each body
// still running then is logged by name as cut short by the shutdown, and is
// still waited for: a thread cannot be ended from outside, and leaving it
// running would let it reach the database after the pool has closed. A body
// that ignores the signal therefore holds the shutdown until it returns, so
// a body looks at the signal between its steps and bounds its own waits (the
// printer transports' time limits, the busy retries). When stop returns, no
// body runs and every thread of the runner has been joined.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plivon::runtime {

// How long the server's shutdown waits for running tasks once it has stopped
// serving: long enough for a ticket to reach a printer that answers or a
// stock deduction to commit, short enough that closing the app feels prompt.
inline constexpr std::chrono::milliseconds kTaskStopGrace{3000};

// What a running body sees of the shutdown. Copies share one state.
class StopSignal {
public:
    bool stop_requested() const;
    // Waits `duration`, or less when stop is requested meanwhile. Returns
    // whether stop has been requested (true: the body should end).
    bool wait_for(std::chrono::steady_clock::duration duration) const;

private:
    friend class StopSource;
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;
    };
    explicit StopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Raises a StopSignal; the runner owns one, and a test or a caller that runs
// a body directly can make its own.
class StopSource {
public:
    StopSource();
    StopSignal signal() const { return StopSignal(state_); }
    // Wakes every wait_for at once; later calls do nothing.
    void request_stop();
    bool stop_requested() const;

private:
    std::shared_ptr<StopSignal::State> state_;
};

class TaskRunner {
public:
    using Body = std::function<void(const StopSignal&)>;

    TaskRunner();
    // Stops with no grace when stop has not been called. Must not run on one
    // of the runner's own threads (a body that drops the last owner of the
    // runner): it cannot join itself.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `body` once, at once, on a thread of its own. Returns false (and
    // logs one line naming the task) once the runner is stopping, or when no
    // thread can be started. An exception escaping the body is reported as a
    // panic; the runner goes on.
    bool spawn(std::string name, Body body);

    // Runs `body` after `first_delay` (by default one period), then again one
    // period after each run ends, until stop. A run that throws is reported
    // as a panic and the next one runs on time. Refused like spawn.
    bool every(std::string name, std::chrono::milliseconds period, Body body);
    bool every(std::string name, std::chrono::milliseconds period, Body body, std::chrono::milliseconds first_delay);

    // Refuses new tasks, raises the stop signal, waits up to `grace` for the
    // running bodies, logs each one still running by name, then joins every
    // thread (see above). Later calls return at once; a call from a task's
    // own body is refused with an error line (it would wait for itself).
    void stop(std::chrono::milliseconds grace);

    bool stopping() const;
    // The names of the tasks whose bodies run or whose periodic waits go on,
    // in the order they were started.
    std::vector<std::string> active() const;

private:
    struct Task {
        std::string name;
        Body body;
        std::optional<std::chrono::milliseconds> period;
        std::chrono::milliseconds first_delay{0};
        std::thread thread;
        bool busy = false;  // in its body (a spawned task from the start)
        bool done = false;
    };

    bool start(std::string name, Body body, std::optional<std::chrono::milliseconds> period,
               std::chrono::milliseconds first_delay);
    void run(Task& task);
    void set_busy(Task& task, bool busy);
    // Joins the threads of finished tasks and frees their bodies.
    void reap_finished();

    StopSource source_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::list<Task> tasks_;  // a node stays put while its thread runs
    bool stopping_ = false;
    int reaping_ = 0;  // reap_finished calls joining threads they took out
    std::mutex stop_mutex_;  // one stop at a time; the second finds it done
    bool stopped_ = false;   // under stop_mutex_
};

}  // namespace plivon::runtime
