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

    // Whether a request of that kind is refused now.
    bool refuses(bool write) const {
        std::lock_guard lock(mutex_);
        return refused(write);
    }

    // A pass for a request, or none when it is refused.
    std::optional<Pass> enter(bool write) {
        std::lock_guard lock(mutex_);
        if (refused(write)) return std::nullopt;
        if (write) ++writes_in_flight_;
        return Pass(write ? this : nullptr);
    }

    // New writes are refused; then waits up to `limit` for the writes that
    // entered before to end. False when some still run at the limit.
    bool refuse_writes(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (level_ == Level::open) level_ = Level::writes_refused;
        return idle_.wait_for(lock, limit, [this] { return writes_in_flight_ == 0; });
    }
    void refuse_all() {
        std::lock_guard lock(mutex_);
        level_ = Level::all_refused;
    }
    void reopen() {
        std::lock_guard lock(mutex_);
        level_ = Level::open;
    }
    Level level() const {
        std::lock_guard lock(mutex_);
        return level_;
    }

private:
    bool refused(bool write) const {
        return level_ == Level::all_refused || (write && level_ == Level::writes_refused);
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--writes_in_flight_ == 0) idle_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Level level_ = Level::open;
    std::int64_t writes_in_flight_ = 0;
};

}  // namespace plivon::runtime
