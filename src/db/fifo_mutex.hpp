#pragma once
// A mutex that hands itself to waiters in arrival order.
//
// Writers take it before "BEGIN IMMEDIATE" so they queue in the order they
// came instead of spinning in SQLite's busy handler. Meets the Lockable and
// TimedLockable requirements (std::unique_lock works with it).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace plivon::db {

class FifoMutex {
public:
    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock() {
        std::unique_lock lk(m_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            return;
        }
        Waiter w;
        queue_.push_back(&w);
        w.cv.wait(lk, [&] { return w.granted; });
    }

    bool try_lock() {
        std::lock_guard lk(m_);
        if (held_ || !queue_.empty()) return false;
        held_ = true;
        return true;
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lk(m_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            return true;
        }
        Waiter w;
        queue_.push_back(&w);
        if (w.cv.wait_until(lk, deadline, [&] { return w.granted; })) return true;
        std::erase(queue_, &w);
        return false;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    void unlock() {
        std::lock_guard lk(m_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        Waiter* next = queue_.front();
        queue_.pop_front();
        next->granted = true;  // ownership passes straight to the next waiter
        next->cv.notify_one();
    }

private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    std::mutex m_;
    bool held_ = false;
    std::deque<Waiter*> queue_;
};

}  // namespace plivon::db
