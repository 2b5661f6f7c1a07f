#include "runtime/pull_lock.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace plivon::runtime {

std::mutex& pull_lock() {
    static std::mutex lock;
    return lock;
}

bool try_pull_lock_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
    // Polled rather than a timed lock: the thread sanitizer does not follow
    // pthread's timed lock, and the wait is long next to the polling step.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (lock.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace plivon::runtime
