/*
 * Writes and reads the two progress texts and the counters behind them. Starts, failures and plain
 * text changes are writers that take the text locks; snapshot and in_progress are readers that
 * work on copies. The meaning of a run's state rests on the exact status words, since snapshot and
 * in_progress compare them as strings, so a new or renamed word has to be matched there too.
 */
#include "runtime/bootstrap_progress.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace plivon::runtime {
namespace {

constexpr std::string_view kFetching = "fetching";
constexpr std::string_view kConnecting = "Connecting to cloud...";
constexpr std::string_view kFailedPrefix = "Bootstrap failed: ";

}  // namespace

// Puts the row counts at 0 of 0 until set_total_items gives a total, so a reader that computes a
// percentage meets a zero divisor here.
void BootstrapProgress::store_start_counters() {
    entities_processed_.store(0);
    total_entities_.store(kStages);
    items_processed_.store(0);
    total_items_.store(0);
}

void BootstrapProgress::write_start() {
    // Both locks are held through the counter stores, so no reader can see "fetching" beside the
    // previous run's text.
    std::unique_lock status_lock(status_mutex_);
    std::unique_lock entity_lock(entity_mutex_);
    status_ = kFetching;
    current_entity_ = kConnecting;
    store_start_counters();
}

void BootstrapProgress::write_start_stepwise() {
    // Between these two calls a reader can see the new status with the old text.
    set_status(kFetching);
    set_current_entity(kConnecting);
    store_start_counters();
}

void BootstrapProgress::write_failure(std::string_view reason) {
    // The text is built before set_both takes the locks, so readers don't wait on the allocation.
    // The reason "timeout" gives "Bootstrap failed: timeout".
    std::string text(kFailedPrefix);
    text += reason;
    set_both("error", text);
}

void BootstrapProgress::set_status(std::string_view status) {
    std::unique_lock lock(status_mutex_);
    status_ = status;
}

void BootstrapProgress::set_current_entity(std::string_view text) {
    std::unique_lock lock(entity_mutex_);
    current_entity_ = text;
}

void BootstrapProgress::set_both(std::string_view status, std::string_view text) {
    std::unique_lock status_lock(status_mutex_);
    std::unique_lock entity_lock(entity_mutex_);
    status_ = status;
    current_entity_ = text;
}

std::string BootstrapProgress::status() const {
    std::shared_lock lock(status_mutex_);
    return status_;
}

BootstrapProgressReply BootstrapProgress::snapshot() const {
    BootstrapProgressReply reply;
    // status() releases its lock before the entity lock is taken, so a reader never holds both and
    // can't deadlock with writers that do.
    reply.status = status();
    {
        std::shared_lock lock(entity_mutex_);
        reply.current_entity = current_entity_;
    }
    reply.entities_processed = entities_processed_.load();
    reply.total_entities = total_entities_.load();
    reply.items_processed = items_processed_.load();
    reply.total_items = total_items_.load();
    // Judged on the copied status, so the flag agrees with the status in the same reply. A failed
    // run counts as complete; "saving" or the empty text does not.
    reply.is_complete = reply.status == "complete" || reply.status == "error";
    return reply;
}

bool BootstrapProgress::in_progress() const {
    // One copy serves both comparisons, so a change from "fetching" to "saving" between them can't
    // give a false answer.
    const std::string s = status();
    return s == "fetching" || s == "saving";
}

}  // namespace plivon::runtime
