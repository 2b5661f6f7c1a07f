#pragma once
// The progress of the outlet bootstrap (the download of an outlet's snapshot
// from the cloud into the local database): one record per process, shared by
// every holder of AppState. Its starters reset it, the run moves it on row by
// row, the runner or pairing completion writes its failure, and the progress
// route, the progress command and the sync worker read it.
//
// The two texts sit behind their own reader-writer locks; a writer that holds
// both takes `status` first and releases it last. The counters are atomics,
// read and written without a lock, so a snapshot may pair a text with counters
// of a slightly different moment.
//
// Besides the record, the bootstrap claims a run slot: one bootstrap runs at a
// time, and a start while one runs is refused rather than started beside it.
// Nothing of this is stored: a restart begins with empty texts and zeros.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace plivon::runtime {

struct BootstrapProgressReply {
    std::string status;
    std::string current_entity;
    std::uint64_t entities_processed = 0;
    std::uint64_t total_entities = 0;
    std::uint64_t items_processed = 0;
    std::uint64_t total_items = 0;
    bool is_complete = false;
};

class BootstrapProgress {
public:
    // The stages a run reports: the outlet, the fourteen row steps after it
    // (the stock levels included, even when they are kept).
    static constexpr std::uint64_t kStages = 15;

    // "fetching", "Connecting to cloud...", 0 of kStages stages, 0 of 0 rows.
    void write_start();
    // The same values, the two texts each under its own lock in turn.
    void write_start_stepwise();
    // "error" and "Bootstrap failed: <reason>"; the counters stay.
    void write_failure(std::string_view reason);

    void set_status(std::string_view status);
    void set_current_entity(std::string_view text);
    // Both texts at once (status first).
    void set_both(std::string_view status, std::string_view text);
    std::string status() const;

    void set_total_items(std::uint64_t n) { total_items_.store(n); }
    void reset_items() { items_processed_.store(0); }
    void add_item() { items_processed_.fetch_add(1); }
    void add_entity() { entities_processed_.fetch_add(1); }

    BootstrapProgressReply snapshot() const;
    // True while `status` is "fetching" or "saving".
    bool in_progress() const;

    // Claims the one run slot; false when a bootstrap holds it.
    bool try_claim_run() {
        bool expected = false;
        return running_.compare_exchange_strong(expected, true);
    }
    void release_run() { running_.store(false); }
    bool run_claimed() const { return running_.load(); }

private:
    void store_start_counters();

    mutable std::shared_mutex status_mutex_;
    std::string status_;
    mutable std::shared_mutex entity_mutex_;
    std::string current_entity_;
    std::atomic<std::uint64_t> entities_processed_{0};
    std::atomic<std::uint64_t> total_entities_{0};
    std::atomic<std::uint64_t> items_processed_{0};
    std::atomic<std::uint64_t> total_items_{0};
    std::atomic<bool> running_{false};
};

// Holds the run slot for a scope once claimed.
class BootstrapRunClaim {
public:
    explicit BootstrapRunClaim(BootstrapProgress& progress) : progress_(&progress) {}
    ~BootstrapRunClaim() {
        if (progress_ != nullptr) progress_->release_run();
    }
    BootstrapRunClaim(BootstrapRunClaim&& other) noexcept : progress_(other.progress_) { other.progress_ = nullptr; }
    BootstrapRunClaim(const BootstrapRunClaim&) = delete;
    BootstrapRunClaim& operator=(const BootstrapRunClaim&) = delete;
    BootstrapRunClaim& operator=(BootstrapRunClaim&&) = delete;

private:
    BootstrapProgress* progress_;
};

}  // namespace plivon::runtime
