/*
 * Keeps one process-wide set of running scanner listeners and rebuilds it from the database on
 * each restart. A restart holds the registry's mutex throughout: it stops the old listeners, reads
 * the selected outlet's active scanners and spawns a task for each one whose kind is not none. The
 * task runs the listener, and scanned codes go out through the state's publish. The early returns
 * come after the stop, so a restart with no outlet or a failed read leaves nothing registered.
 */
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "areas/scanners/records.hpp"
#include "areas/scanners/service.hpp"
#include "base/log.hpp"
#include "drivers/scanner_listener.hpp"
#include "runtime/app_state.hpp"
#include "runtime/kv.hpp"
#include "runtime/live_events.hpp"
#include "runtime/tasks.hpp"

namespace plivon::scanners {
namespace {

constexpr auto kTarget = drivers::kScannerLogTarget;

// Set once the listener's task has left its body.
class Ended {
public:
    void set() {
        {
            // The flag changes under the mutex, so a waiter that has just found it false cannot
            // fall asleep and miss the notify.
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // A set that came before the wait returns true at once. False means the deadline passed
        // with the flag still unset.
        return changed_.wait_until(lock, deadline, [&] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Both pointers are shared with the task, so clearing the registry after a timed-out wait does not
// destroy a listener that is still running.
struct Running {
    std::shared_ptr<drivers::ScannerListener> listener;
    std::shared_ptr<Ended> ended;
};

struct Registry {
    std::mutex mutex;  // held for a whole restart: two never interleave
    std::map<std::string, Running> listeners;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void stop_all(Registry& reg) {
    // All listeners are told to stop before the first wait, so they wind down side by side.
    for (const auto& [id, running] : reg.listeners) {
        log::info(kTarget, "Stopping barcode scanner listener for id={}", log::untrusted(id));
        running.listener->stop();
    }
    for (const auto& [id, running] : reg.listeners) {
        // Each listener gets a fresh deadline: three stuck ones hold the restart, and the mutex,
        // for about 3 x 1000 ms.
        if (!running.ended->wait_until(std::chrono::steady_clock::now() + kListenerStopWait)) {
            log::warn(kTarget, "Barcode scanner listener for id={} did not stop within {} ms", log::untrusted(id),
                      kListenerStopWait.count());
        }
    }
    reg.listeners.clear();
}

void start_listener(Registry& reg, runtime::AppState& state, const BarcodeScanner& scanner,
                    drivers::ScannerListenerKind kind) {
    // The runner is stopped before the state goes, so the sink may keep it.
    auto sink = [&state, business = scanner.business_id, outlet = scanner.outlet_id](const std::string& code) {
        // The sink holds its own copies of both ids, because the scanner row belongs to a vector
        // that is gone once the restart returns.
        state.publish(runtime::LiveEvent::barcode_scanned(code, business, outlet));
    };
    const auto ports = allowed_serial_ports();
    auto listener = std::make_shared<drivers::ScannerListener>(kind, scanner.address, std::move(sink), ports);
    auto ended = std::make_shared<Ended>();
    const bool spawned = state.tasks().spawn("barcode-scanner " + scanner.id,
                                             [listener, ended](const runtime::StopSignal& signal) {
                                                 // The destructor sets the flag on a normal return
                                                 // and on an exception from run alike, so stop_all
                                                 // need not wait out its limit.
                                                 struct SetOnExit {
                                                     Ended& ended;
                                                     ~SetOnExit() { ended.set(); }
                                                 } set_on_exit{*ended};
                                                 listener->run([&signal] { return signal.stop_requested(); });
                                             });
    // A refused task is not registered: nothing would set its flag, and the next stop_all would
    // wait the full limit for it.
    if (!spawned) return;
    reg.listeners.insert_or_assign(scanner.id, Running{std::move(listener), std::move(ended)});
}

}  // namespace

void restart_barcode_listeners(runtime::AppState& state) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    stop_all(reg);
    // The live-event channel is what carries a code to the till.
    if (!state.live_events) {
        log::error(kTarget, "No app handle available to start barcode scanner listeners");
        return;
    }
    const auto outlet = runtime::selected_outlet(state);
    if (!outlet) {
        log::info(kTarget, "No outlet selected, not starting barcode scanner listeners");
        return;
    }
    auto scanners = active_outlet_scanners(state, *outlet);
    if (!scanners) {
        log::error(kTarget, "Failed to fetch active barcode scanners from DB: {}", scanners.error().text());
        return;
    }
    for (const BarcodeScanner& scanner : *scanners) {
        const auto kind = drivers::scanner_listener_kind(scanner.connection_type, scanner.address);
        if (kind == drivers::ScannerListenerKind::none) continue;
        start_listener(reg, state, scanner, kind);
    }
}

bool start_barcode_listeners(runtime::AppState& state) {
    // True means only that the task was accepted. The restart itself may still end early, which
    // shows in the log alone.
    return state.tasks().spawn("restart_barcode_listeners",
                               [&state](const runtime::StopSignal&) { restart_barcode_listeners(state); });
}

std::vector<std::string> registered_barcode_listeners() {
    Registry& reg = registry();
    // Blocks while a restart is under way, so a half-built set is not seen. An id stays listed
    // even if its listener has since ended by itself.
    std::lock_guard lock(reg.mutex);
    std::vector<std::string> ids;
    ids.reserve(reg.listeners.size());
    for (const auto& [id, running] : reg.listeners) ids.push_back(id);
    return ids;
}

}  // namespace plivon::scanners
