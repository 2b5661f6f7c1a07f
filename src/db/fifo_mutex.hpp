#pragma once
// A mutex that hands itself to waiters in arrival order.
//
// Writers take it before "BEGIN IMMEDIATE" so they queue in the order they
// came instead of spinning in SQLite's busy handler. Meets the Lockable and
// TimedLockable requirements (std::unique_lock works with it).
//
// The lock passes straight to the first waiter. Waking a sleeping thread
// takes tens of microseconds, and for that long nobody would hold a lock that
// is held for well under a millisecond at a time; so the next owner in line
// is woken as soon as the one before it gets the lock, and waits awake
// (spinning, then yielding) for a while before it goes back to sleep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
            own();
            return;
        }
        Waiter w;
        queue_.push_back(&w);
        for (;;) {
            if (queue_.front() == &w || w.roused) {
                w.roused = false;
                lk.unlock();
                const bool got = wait_awake(w);
                lk.lock();
                if (got) {
                    own();
                    return;
                }
            }
            w.cv.wait(lk, [&] { return w.granted.load(std::memory_order_acquire) || w.roused; });
            if (w.granted.load(std::memory_order_acquire)) {
                own();
                return;
            }
        }
    }

    bool try_lock() {
        std::lock_guard lk(m_);
        if (held_ || !queue_.empty()) return false;
        held_ = true;
        own();
        return true;
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lk(m_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            own();
            return true;
        }
        Waiter w;
        queue_.push_back(&w);
        if (w.cv.wait_until(lk, deadline, [&] { return w.granted.load(std::memory_order_acquire); })) {
            own();
            return true;
        }
        std::erase(queue_, &w);
        // Leaving the head of the line: the next one waits awake instead.
        if (!queue_.empty()) rouse(*queue_.front());
        return false;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    void unlock() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        std::lock_guard lk(m_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        Waiter* next = queue_.front();
        queue_.pop_front();
        // Ownership passes straight to the next waiter; it is usually awake
        // already, and the notify is for one that went back to sleep.
        next->granted.store(true, std::memory_order_release);
        next->cv.notify_one();
        if (!queue_.empty()) rouse(*queue_.front());
    }

    // Whether the calling thread holds the lock. Only the holder stores its
    // own id and clears it, so a thread's answer about itself is exact.
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Waiters in line (for profiles and for the checkpoints' choice).
    bool has_waiters() {
        std::lock_guard lk(m_);
        return !queue_.empty();
    }

private:
    struct Waiter {
        std::condition_variable cv;
        std::atomic<bool> granted{false};
        bool roused = false;  // under m_: woken to wait awake as the next owner
    };

    // How long the next owner waits awake before it sleeps again.
    static constexpr std::chrono::microseconds kAwake{2'000};

    void own() noexcept { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

    static void rouse(Waiter& w) {
        w.roused = true;
        w.cv.notify_one();
    }

    // Waits for the grant without the lock held and without sleeping; false
    // when it did not come in time.
    static bool wait_awake(Waiter& w) {
        const auto until = std::chrono::steady_clock::now() + kAwake;
        for (int spins = 0;; ++spins) {
            if (w.granted.load(std::memory_order_acquire)) return true;
            if (spins < 64) continue;
            if ((spins & 15) == 0 && std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::yield();
        }
    }

    std::mutex m_;
    bool held_ = false;
    std::deque<Waiter*> queue_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace plivon::db
