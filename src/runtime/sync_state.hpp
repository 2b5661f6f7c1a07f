#pragma once
// What the sync worker shares with the rest of the server: the sync log of
// the current run (shown by the sync status), the zone its lines are stamped
// in, and the trigger channel that asks the worker for a manual run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plivon::runtime {

// The lines of the current sync run, oldest first, at most 100.
class SyncLog {
public:
    static constexpr std::size_t kMaxLines = 100;

    void clear() {
        std::lock_guard lock(lines_mutex_);
        lines_.clear();
    }
    void append(std::string line) {
        std::lock_guard lock(lines_mutex_);
        if (lines_.size() >= kMaxLines) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_mutex_);
        return {lines_.begin(), lines_.end()};
    }
    // The zone the lines are stamped in (a time-zone name); none is UTC.
    std::optional<std::string> zone() const {
        std::lock_guard lock(zone_mutex_);
        return zone_;
    }
    void set_zone(std::optional<std::string> zone) {
        std::lock_guard lock(zone_mutex_);
        zone_ = std::move(zone);
    }

private:
    mutable std::mutex lines_mutex_;
    std::deque<std::string> lines_;
    mutable std::mutex zone_mutex_;
    std::optional<std::string> zone_;
};

// A bounded channel of empty messages (room for 8): each message is one
// manual sync run. A send waits while the channel is full; the worker is
// its only receiver.
class SyncTrigger {
public:
    static constexpr std::size_t kCapacity = 8;

    // Waits for room; false when the channel is closed (no receiver).
    bool send() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || pending_ < kCapacity; });
        if (closed_) return false;
        ++pending_;
        ready_.notify_all();
        return true;
    }
    // Sends without waiting: when the channel is full a run is already due,
    // which is all a wake asks for. False when the channel is closed.
    bool try_send() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (pending_ < kCapacity) {
            ++pending_;
            ready_.notify_all();
        }
        return true;
    }
    // Takes one message, waiting at most `timeout`; false when none came.
    bool receive_for(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return closed_ || pending_ > 0; }) || pending_ == 0) return false;
        --pending_;
        room_.notify_all();
        return true;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    // Wakes every sender (they answer false) and refuses later sends.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::size_t pending_ = 0;
    bool closed_ = false;
};

}  // namespace plivon::runtime
