#pragma once
// The sync worker: the one background task that keeps the outlet in step
// with the cloud. It ticks every 120 s (the first tick at once) and runs a
// full cycle when none has run for 600 s, else pushes only when the outbox
// holds rows; each message of the sync trigger runs one manual cycle. Runs
// never overlap. Each run pulls the cloud's changes after its push, polls the
// cloud's remote commands (a manual run also pulls the last seven days'
// bills) and ends with the device-log drain.

#include <chrono>
#include <optional>

#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::sync {

struct WorkerOptions {
    std::chrono::milliseconds interval{120'000};
    std::chrono::seconds full_every{600};
};

class SyncWorker {
public:
    explicit SyncWorker(runtime::AppState& state, WorkerOptions options = {}) : state_(state), options_(options) {}

    // One run of each kind, as the loop starts them.
    void periodic_run(const runtime::StopSignal* stop = nullptr);
    void manual_run(const runtime::StopSignal* stop = nullptr);

    // The loop; returns when stop is requested.
    void loop(const runtime::StopSignal& stop);

private:
    runtime::AppState& state_;
    WorkerOptions options_;
    std::optional<std::chrono::steady_clock::time_point> last_full_sync_;
};

// Starts the worker as the task "sync-worker" of the state's runner.
void start_sync_worker(runtime::AppState& state, WorkerOptions options = {});

// Queues one manual run; waits while 8 wait unread. "channel closed" when
// the worker is gone.
std::optional<std::string> trigger_sync(runtime::AppState& state);
// Asks for a run without ever waiting (a run already asked for is enough):
// for work that has just queued rows, such as a resend.
void wake_sync(runtime::AppState& state);

}  // namespace plivon::sync
