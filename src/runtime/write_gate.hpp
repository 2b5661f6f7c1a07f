#pragma once
// The gate the tills' requests pass while the database may be replaced.
//
// A restore replaces the whole database file: a write taken after the
// restore has started would be acknowledged and then lost with the old file,
// and once the live pool closes even a read can only fail. So from the moment
// a restore starts, the requests that write are answered "try again shortly"
// (503 with Retry-After) instead, and from the moment the live pool closes
// every request is. A write that entered before is waited for, so none
// commits after the restore has read the live database.
//
// A restore that is refused before the live pool closes opens the gate again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace plivon::runtime {

class WriteGate {
public:
    enum class Level { open, writes_refused, all_refused };

    // Seconds a refused till is told to wait before it tries again.
    static constexpr std::int64_t kRetryAfterSeconds = 5;

    // Held for the length of a request that passed.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }

    private:
        friend class WriteGate;
        explicit Pass(WriteGate* gate) : gate_(gate) {}
        WriteGate* gate_;
    };

    // Whether a request of this method writes (anything but a read).
    static bool writes(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

    // Whether a request of that kind is refused now. Every request asks, so
    // the level is read without the lock.
    bool refuses(bool write) const { return refused(write, level_.load(std::memory_order_acquire)); }

    // A pass for a request, or none when it is refused. Only a write is
    // counted (and takes the lock).
    std::optional<Pass> enter(bool write) {
        if (!write) {
            if (refuses(false)) return std::nullopt;
            return Pass(nullptr);
        }
        std::lock_guard lock(mutex_);
        if (refused(true, level_.load(std::memory_order_relaxed))) return std::nullopt;
        ++writes_in_flight_;
        return Pass(this);
    }

    // New writes are refused; then waits up to `limit` for the writes that
    // entered before to end. False when some still run at the limit.
    bool refuse_writes(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (level_.load(std::memory_order_relaxed) == Level::open) {
            level_.store(Level::writes_refused, std::memory_order_release);
        }
        return idle_.wait_for(lock, limit, [this] { return writes_in_flight_ == 0; });
    }
    void refuse_all() {
        std::lock_guard lock(mutex_);
        level_.store(Level::all_refused, std::memory_order_release);
    }
    void reopen() {
        std::lock_guard lock(mutex_);
        level_.store(Level::open, std::memory_order_release);
    }
    Level level() const { return level_.load(std::memory_order_acquire); }

private:
    static bool refused(bool write, Level level) {
        return level == Level::all_refused || (write && level == Level::writes_refused);
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--writes_in_flight_ == 0) idle_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    // Changed under the mutex, so that a write counted in `enter` is one the
    // refusal's wait sees.
    std::atomic<Level> level_{Level::open};
    std::int64_t writes_in_flight_ = 0;
};

}  // namespace plivon::runtime
