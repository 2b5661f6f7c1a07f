/*
 * Drives the terminal's sync on a background task: a loop wakes on a timer or a trigger and starts
 * a periodic or a manual run. Both runs decide the access, push, pull where allowed, maintain the
 * device credential, look at what is still queued and drain the device logs last. The credential
 * is read once per run and passed through its steps, so a token renewed early serves the later
 * ones. Progress goes to the sync log, and failures worth reporting go to telemetry with that log
 * attached. The stop signal may be null, which leaves the calls without a cancel check.
 */
#include "sync/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <cstddef>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "device/credential.hpp"
#include "outbox/push_store.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/tasks.hpp"
#include "sync/device_access.hpp"
#include "sync/device_log_drain.hpp"
#include "sync/frame.hpp"
#include "sync/payloads.hpp"
#include "sync/pull/bill_pull.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/push.hpp"
#include "sync/remote_commands.hpp"
#include "sync/sync_log.hpp"
#include "sync/token_refresh.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::sync {
namespace {

constexpr std::string_view kWorkerTarget = log::target::kSync;
constexpr int kWarnLevel = 3;
constexpr int kErrorLevel = 4;
// Longest single wait of the loop, and so about how long an idle worker takes to notice a stop
// request.
constexpr std::chrono::milliseconds kPollSlice{200};

using StepOutcome = std::expected<void, std::string>;

// The pull of cloud changes, given up when the server stops.
StepOutcome pull_cycle(runtime::AppState& state, const runtime::StopSignal* stop) {
    pull::PullControl control;
    // The lambda copies the pointer and not the signal, so the signal has to outlive the pull.
    if (stop != nullptr) control.cancelled = [stop] { return stop->stop_requested(); };
    return pull::pull_cycle(state, control);
}
// The bills of the last seven days (UTC dates), without an operator token;
// the sync-log line of the outcome.
std::string pull_recent_bills(runtime::AppState& state, const std::string& outlet_id, const std::string& business_id,
                              const runtime::StopSignal* stop) {
    const auto now = std::chrono::system_clock::now();
    // Seven days are taken off the current time before formatting: a run on 2024-03-10 asks for
    // 2024-03-03 to 2024-03-10.
    pull::BillPullArgs args{.start_date = base::format_date(now - std::chrono::days(7)),
                            .end_date = base::format_date(now),
                            .outlet_id = outlet_id,
                            .business_id = business_id,
                            .operator_token = std::nullopt,
                            .cancelled = {}};
    if (stop != nullptr) args.cancelled = [stop] { return stop->stop_requested(); };
    auto pulled = pull::pull_bills_from_cloud(state, args);
    if (!pulled) return "Warning: Failed to pull recent bills: " + pull::bill_pull_failure_text(pulled.error());
    const auto& errors = pulled->insert_errors;
    if (errors.empty()) return "Successfully pulled recent bills";
    std::string first;
    // Quotes at most three reasons while the count covers all of them: five errors give "5 not
    // added: " followed by the first three, joined with "; ".
    for (std::size_t i = 0; i < errors.size() && i < 3; ++i) {
        if (i > 0) first += "; ";
        first += errors[i];
    }
    return fmt::format("Pulled recent bills; {} not added: {}", errors.size(), first);
}

// The cloud calls of a run end early when the server stops.
cloud::RequestControl request_control(const runtime::StopSignal* stop) {
    cloud::RequestControl control;
    if (stop != nullptr) control.cancelled = [stop] { return stop->stop_requested(); };
    return control;
}

CycleOutcome cycle_outcome(const StepOutcome& push, const std::optional<StepOutcome>& pull) {
    CycleOutcome outcome;
    if (!push) outcome.push_failure = push.error();
    // pull_result is left untouched when no pull was made. After a pull it is assigned an empty
    // value for success or the text of the failure.
    if (pull) outcome.pull_result = *pull ? std::optional<std::string>() : std::optional<std::string>(pull->error());
    return outcome;
}

// Network failures stay out of telemetry, so a terminal without a connection does not raise an
// error event on each run. They still appear in the sync log.
bool reportable(const std::string& failure) { return !cloud::is_network_failure(failure); }

// Attaches the lines written so far, so the failing step must have logged its own line before this
// is called.
std::string with_log(std::string_view head, const std::string& failure, const runtime::AppState& state) {
    return fmt::format("{}{}\n\nSync log:\n{}", head, failure, sync_log_text(state));
}

// Lists up to twenty queued items, one per line. A failed read comes back as a text in brackets in
// place of the list, since the result goes straight into a report and the callers have no error to
// handle.
std::string stuck_items_text(runtime::AppState& state) {
    auto conn = state.pool->acquire();
    if (!conn) return "(could not read the queue: " + conn.error().text() + ")";
    sqlite3* db = (*conn)->raw();
    // Sorted by push priority and then by age, so the limit keeps the items that come first in
    // that order.
    const std::string sql =
        "SELECT entity_type, entity_id, operation, updated_at, last_error, next_attempt_at FROM pending_sync "
        "ORDER BY " +
        push_priority_case("entity_type") + " ASC, updated_at ASC LIMIT 20";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return "(could not read the queue: " + std::string(sqlite3_errmsg(db)) + ")";
    }
    auto text_of = [&](int i) -> std::optional<std::string> {
        // The type is asked before the text is fetched, because SQLite leaves the reported type
        // undefined once a value has been converted.
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        return std::string(p ? p : "");
    };
    std::string out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // Only last_error and next_attempt_at can stay absent; a null in the other columns turns
        // into the empty text.
        const outbox::OutboxSnapshotRow row{text_of(0).value_or(""),
                                            text_of(1).value_or(""),
                                            text_of(2).value_or(""),
                                            text_of(3).value_or(""),
                                            text_of(4),
                                            text_of(5)};
        if (!out.empty()) out += '\n';
        out += outbox::stuck_item_line(row);
    }
    // Copied before the statement is finalized, because the message belongs to the connection and
    // a later call may overwrite it.
    std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    // An error halfway drops the lines gathered so far, so a partial list is not taken for the
    // whole queue.
    if (!error.empty()) return "(could not read the queue: " + error + ")";
    return out.empty() ? "(none)" : out;
}

void leftover_report(runtime::AppState& state, std::string_view word,
                     const std::expected<std::int64_t, db::DbError>& count) {
    // A count that failed is reported as well, since the queue cannot then be shown to be empty.
    const std::string count_text = count ? fmt::format("{} items", *count) : "an unknown number of items";
    const std::string stuck = stuck_items_text(state);
    // The event is sent before the warning line is added. In the other order the attached sync log
    // would repeat the list of stuck items.
    telemetry::log_event(
        fmt::format("{} sync finished but {} still in pending_sync.\n\nStuck items:\n{}\n\nSync log:\n{}", word,
                    count_text, stuck, sync_log_text(state)),
        kWarnLevel);
    add_sync_log(state, fmt::format("Warning: {} still pending after sync: {}", count_text, stuck));
}

bool gated_out(runtime::AppState& state) {
    // Only a mode of exactly "local" stops the run. An unset mode passes, and the selected outlet
    // decides.
    if (state.get_app_mode() == std::optional<std::string>("local")) return true;
    return !runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId).has_value();
}

// While a bootstrap downloads or writes the outlet's snapshot, a sync run
// would push or pull under it: the run is skipped.
bool bootstrap_running(const runtime::AppState& state, std::string_view kind) {
    const std::string status = state.bootstrap_progress->status();
    if (status != "fetching" && status != "saving") return false;
    log::info(kWorkerTarget, "Skipping {} sync — bootstrap in progress ({})", kind, status);
    return true;
}

// Holds sync_in_progress at true for a scope, so the early returns of a run clear it too. The
// destructor stores false whatever the value was before, so two of these must not overlap on one
// state.
struct InProgress {
    explicit InProgress(runtime::AppState& s) : state(s) { state.sync_in_progress.store(true); }
    ~InProgress() { state.sync_in_progress.store(false); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    runtime::AppState& state;
};

}  // namespace

// Leaves without touching the sync log when there is no reason to run, so the lines of the last
// run stay readable. Otherwise it makes either a full sync or just a push of the pending changes.
void SyncWorker::periodic_run(const runtime::StopSignal* stop) {
    runtime::AppState& state = state_;
    if (gated_out(state)) return;
    if (bootstrap_running(state, "periodic")) return;
    auto pending = count_pending_sync(*state.pool);
    if (!pending) log::warn(kWorkerTarget, "Could not count pending_sync, syncing anyway: {}", pending.error().text());
    // A failed count is taken as pending work, because skipping on it could leave changes unsent.
    const bool has_pending = !pending || *pending > 0;
    const auto now = std::chrono::steady_clock::now();
    // The first run is full, since no earlier one is recorded. The steady clock keeps the interval
    // right when the system time is changed.
    const bool full = !last_full_sync_ || now - *last_full_sync_ >= options_.full_every;
    if (!has_pending && !full) return;

    std::optional<InProgress> in_progress(std::in_place, state);
    reset_sync_log(state);
    // The credential as of the run's start, for every step of it.
    device::CloudCredential credential = device::read_cloud_credential(state);
    if (full) {
        add_sync_log(state, "Periodic full sync started");
        // Recorded at the start and whatever the outcome, so a full sync that fails or is paused
        // is due again only after full_every. Pushes of pending changes still run in between.
        last_full_sync_ = now;
        add_sync_log(state, "Refreshing cloud token...");
        refresh_cloud_token(state, credential, request_control(stop));
    } else {
        add_sync_log(state, "Pending local changes detected — starting push sync");
    }
    const SyncAccess access = decide_sync_access(state, credential, request_control(stop));
    // Nothing is pushed or pulled while paused, and the device logs are not drained either. The
    // guard clears the progress flag on this return.
    if (access == SyncAccess::paused) return;

    PushControl control;
    if (stop != nullptr) control.cancelled = [stop] { return stop->stop_requested(); };
    // Points at the local credential, which has to outlive the push.
    control.credential = &credential;
    add_sync_log(state, "Pushing pending changes to cloud...");
    const StepOutcome push = drain_push_queue(state, control);
    if (!push) {
        add_sync_log(state, "Push failed: " + push.error());
        if (reportable(push.error())) {
            telemetry::log_event(with_log("Periodic cloud push failed: ", push.error(), state), kErrorLevel);
        }
    } else {
        add_sync_log(state, "Push complete");
    }
    // Stays empty when no pull is made, so the steps below can tell "not tried" from "failed".
    std::optional<StepOutcome> pull;
    if (full && access == SyncAccess::full) {
        add_sync_log(state, "Pulling changes from cloud...");
        pull = pull_cycle(state, stop);
        if (!*pull) {
            add_sync_log(state, "Pull failed: " + pull->error());
            // A pull refused with "device_retiring" is written to the sync log but raises no
            // event.
            if (reportable(pull->error()) && pull->error().find("device_retiring") == std::string::npos) {
                telemetry::log_event(with_log("Periodic cloud pull failed: ", pull->error(), state), kErrorLevel);
            }
        } else {
            add_sync_log(state, "Pull complete");
        }
        add_sync_log(state, "Checking for remote commands...");
        // A failure here is only logged. It does not count as a failed pull and has no influence
        // on the de-authorisation flag.
        if (auto commands = poll_remote_commands(state, request_control(stop)); !commands) {
            add_sync_log(state, "Remote commands check failed: " + commands.error());
        }
    }
    maintain_device_credential(state, credential, cycle_outcome(push, pull), request_control(stop));

    // The cloud no longer accepting this terminal de-authorises it; a clean
    // run authorises it again.
    const auto mismatch = [](const StepOutcome& o) {
        return !o && o.error().find("COUNTER_DEVICE_MISMATCH") != std::string::npos;
    };
    // A mismatch in either direction sets the flag, and clearing it takes a push that succeeded
    // plus a pull that succeeded or was not made. Other outcomes leave it alone: after a good push
    // and a pull that timed out, the flag stays as it was.
    if (mismatch(push) || (pull && mismatch(*pull))) {
        log::warn(kWorkerTarget, "Device de-authorized: counter mismatch detected during cloud sync");
        set_deauthorized(*state.pool, true);
    } else if (push && (!pull || *pull)) {
        set_deauthorized(*state.pool, false);
    }

    // Counted afresh, because rows may have been queued while the push was running. A failed count
    // takes the report path too.
    auto left = count_pending_sync(*state.pool);
    if (!left || *left > 0) {
        leftover_report(state, "Periodic", left);
    } else {
        add_sync_log(state, full ? "Periodic full sync complete — all items pushed"
                                 : "Local changes push complete — all items pushed");
    }
    // Ended by hand, so the terminal no longer shows a sync in progress while its device logs are
    // sent.
    in_progress.reset();
    drain_device_logs(state, stop != nullptr ? std::function<bool()>([stop] { return stop->stop_requested(); })
                                             : std::function<bool()>());
}

void SyncWorker::manual_run(const runtime::StopSignal* stop) {
    runtime::AppState& state = state_;
    log::info(kWorkerTarget, "Manual sync triggered");
    // The periodic run passes over these two cases silently. Here each writes a line, so whoever
    // triggered the sync can see why nothing happened.
    if (state.get_app_mode() == std::optional<std::string>("local")) {
        reset_sync_log(state);
        add_sync_log(state, "Sync skipped: app is running in standalone mode (no cloud connection).");
        return;
    }
    if (!runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId)) {
        log::warn(kWorkerTarget, "Skipping manual sync — no outlet selected");
        reset_sync_log(state);
        add_sync_log(state, "Sync skipped: no outlet selected. Please re-open the app or select an outlet.");
        return;
    }
    // Comes before the reset, so the sync log is not emptied during a bootstrap, and no history
    // entry is opened.
    if (bootstrap_running(state, "manual")) return;
    std::optional<InProgress> in_progress(std::in_place, state);
    reset_sync_log(state);
    add_sync_log(state, "Manual sync started");
    // Opens the history entry. Each way out from here on has to finish it under the same id, as
    // the paused return and the end of the run do; a new early return must do the same.
    const std::string history_id = base::new_uuid_v4();
    (void)outbox::insert_sync_history(*state.pool, history_id, base::format_rfc3339_offset(state.clock.now()));
    device::CloudCredential credential = device::read_cloud_credential(state);
    add_sync_log(state, "Refreshing cloud token...");
    refresh_cloud_token(state, credential, request_control(stop));
    const SyncAccess access = decide_sync_access(state, credential, request_control(stop));
    if (access == SyncAccess::paused) {
        (void)outbox::finish_sync_history(
            *state.pool, history_id, "failed", base::format_rfc3339_offset(state.clock.now()),
            std::string_view("This terminal needs to be approved again before it can sync"));
        return;
    }
    PushControl control;
    if (stop != nullptr) control.cancelled = [stop] { return stop->stop_requested(); };
    control.credential = &credential;
    add_sync_log(state, "Pushing pending changes to cloud...");
    const StepOutcome push = drain_push_queue(state, control);
    add_sync_log(state, push ? std::string("Push complete") : "Push failed: " + push.error());
    std::optional<StepOutcome> pull;
    // Paused has already returned, so any other access pulls here. A manual run pays no heed to
    // full_every and does not move the time of the next full sync.
    if (access == SyncAccess::push_only) {
        add_sync_log(state, "Pull skipped: waiting for the workspace switch.");
    } else {
        add_sync_log(state, "Pulling changes from cloud...");
        pull = pull_cycle(state, stop);
        add_sync_log(state, *pull ? std::string("Pull complete") : "Pull failed: " + pull->error());
    }
    maintain_device_credential(state, credential, cycle_outcome(push, pull), request_control(stop));
    if (access == SyncAccess::full) {
        if (credential.holds_device_token()) {
            add_sync_log(state,
                         "Skipped the 7-day bills pull: it needs an owner sign-in, and recent bills already arrive "
                         "with the regular pull");
        } else if (auto outlet = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId)) {
            if (auto business = runtime::cloud_state_get(state, runtime::keys::kSelectedBusinessId)) {
                add_sync_log(state, "Pulling last 7 days of bills...");
                // The outcome is just a log line: a failed bills pull does not join the failures
                // below, and the run can still end as "success".
                add_sync_log(state, pull_recent_bills(state, *outlet, *business, stop));
            }
        }
        add_sync_log(state, "Checking for remote commands...");
        if (auto commands = poll_remote_commands(state, request_control(stop)); !commands) {
            add_sync_log(state, "Remote commands check failed: " + commands.error());
        }
    }
    // Taken before the reporting, so the recorded end time does not include it.
    const std::string completed = base::format_rfc3339_offset(state.clock.now());
    std::vector<std::string> failures;
    if (!push) failures.push_back(push.error());
    // When push and pull fail with the same text it is listed once: "X" and not "X; X".
    if (pull && !*pull && (failures.empty() || failures.front() != pull->error())) failures.push_back(pull->error());
    std::string status = "success";
    std::optional<std::string> error_message;
    if (!failures.empty()) {
        std::string joined;
        bool report = false;
        for (const auto& f : failures) {
            if (!joined.empty()) joined += "; ";
            joined += f;
            // One reportable failure is enough to send the event, which then carries the joined
            // text with the others in it.
            if (reportable(f) && f.find("device_retiring") == std::string::npos) report = true;
        }
        if (report) telemetry::log_event(with_log("Manual sync failed: ", joined, state), kErrorLevel);
        add_sync_log(state, "Sync FAILED: " + joined);
        status = "failed";
        error_message = joined;
    } else {
        // Items still queued do not turn the run into a failure: they are reported and the history
        // says "success". After a failure they are not counted.
        auto left = count_pending_sync(*state.pool);
        if (!left || *left > 0) {
            leftover_report(state, "Manual", left);
        } else {
            add_sync_log(state, "Manual sync complete — all items pushed");
        }
    }
    (void)outbox::finish_sync_history(*state.pool, history_id, status, completed,
                                      error_message ? std::optional<std::string_view>(*error_message) : std::nullopt);
    in_progress.reset();
    drain_device_logs(state, stop != nullptr ? std::function<bool()>([stop] { return stop->stop_requested(); })
                                             : std::function<bool()>());
}

// Starts at most one run per pass, on its own thread, so the periodic and manual runs of this loop
// cannot overlap. The stop signal is tested between runs and handed into them.
void SyncWorker::loop(const runtime::StopSignal& stop) {
    log::info(kWorkerTarget, "Background sync worker started (orders/bills pull disabled for safety)");
    std::mt19937 coin{std::random_device{}()};
    // Due at once, so the first periodic run does not wait for a full interval.
    auto next_tick = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        const bool tick_due = now >= next_tick;
        const bool trigger_ready = state_.sync_trigger->pending() > 0;
        // Neither kind of wake-up has priority over the other.
        if (tick_due && (!trigger_ready || coin() % 2 == 0)) {
            // Counted from before the run, and missed ticks are not made up: with an interval of
            // 30 seconds and a run of 70, one run follows at once and the next is due 30 seconds
            // after that one began.
            next_tick = now + options_.interval;
            periodic_run(&stop);
            continue;
        }
        // A tick that lost the toss waits for nothing, as the trigger is ready. Otherwise the wait
        // ends at the tick or the slice, whichever is sooner: 5 seconds to go give 200 ms, 50 ms
        // to go give 50 ms.
        const auto wait = tick_due ? std::chrono::steady_clock::duration::zero()
                                   : std::min<std::chrono::steady_clock::duration>(next_tick - now, kPollSlice);
        if (state_.sync_trigger->receive_for(wait)) manual_run(&stop);
    }
}

void start_sync_worker(runtime::AppState& state, WorkerOptions options) {
    // The task goes on after this function returns: the options are copied into it, but the state
    // is held by reference and must outlive it.
    state.tasks().spawn("sync-worker", [&state, options](const runtime::StopSignal& stop) {
        SyncWorker worker(state, options);
        worker.loop(stop);
        state.sync_trigger->close();
    });
}

// Drops the result, so a caller does not learn whether the wake-up was accepted. trigger_sync is
// the form that tells.
void wake_sync(runtime::AppState& state) { (void)state.sync_trigger->try_send(); }

// An empty result means the request was handed over, not that the sync has run. The text is the
// reason it could not be, as after the worker has closed the trigger on its way out.
std::optional<std::string> trigger_sync(runtime::AppState& state) {
    if (!state.sync_trigger->send()) return std::string("channel closed");
    return std::nullopt;
}

}  // namespace plivon::sync
