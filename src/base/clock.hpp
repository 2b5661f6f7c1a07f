#pragma once
// The server's clock. All code reads "now" from it, so tests can pin it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace plivon::base {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;

    time_point now() const {
        auto pinned = pinned_ns_.load(std::memory_order_relaxed);
        if (pinned == kUnpinned) return std::chrono::system_clock::now();
        if (const auto step = step_ns_.load(std::memory_order_relaxed); step != 0) {
            pinned = pinned_ns_.fetch_add(step, std::memory_order_relaxed);
        }
        return time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(pinned)));
    }
    // Pins the clock at `t`; it stands still (a stepping clock stops).
    void pin(time_point t) {
        step_ns_.store(0, std::memory_order_relaxed);
        pinned_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                         std::memory_order_relaxed);
    }
    // Pins the clock at `t` and moves it on by `step` after every read, so a
    // test can tell work that reads the time once from work that reads it
    // again and again.
    void pin_stepping(time_point t, std::chrono::nanoseconds step) {
        pin(t);
        step_ns_.store(step.count(), std::memory_order_relaxed);
    }
    void advance(std::chrono::nanoseconds by) {
        pin(now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(by));
    }
    void unpin() {
        step_ns_.store(0, std::memory_order_relaxed);
        pinned_ns_.store(kUnpinned, std::memory_order_relaxed);
    }
    bool pinned() const { return pinned_ns_.load(std::memory_order_relaxed) != kUnpinned; }

private:
    static constexpr std::int64_t kUnpinned = std::numeric_limits<std::int64_t>::min();
    // A stepping clock moves on as it is read, even through a const reference.
    mutable std::atomic<std::int64_t> pinned_ns_{kUnpinned};
    std::atomic<std::int64_t> step_ns_{0};
};

}  // namespace plivon::base
