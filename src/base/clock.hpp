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
        const auto pinned = pinned_ns_.load(std::memory_order_relaxed);
        if (pinned == kUnpinned) return std::chrono::system_clock::now();
        return time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(pinned)));
    }
    void pin(time_point t) {
        pinned_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                         std::memory_order_relaxed);
    }
    void advance(std::chrono::nanoseconds by) {
        pin(now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(by));
    }
    void unpin() { pinned_ns_.store(kUnpinned, std::memory_order_relaxed); }
    bool pinned() const { return pinned_ns_.load(std::memory_order_relaxed) != kUnpinned; }

private:
    static constexpr std::int64_t kUnpinned = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> pinned_ns_{kUnpinned};
};

}  // namespace plivon::base
