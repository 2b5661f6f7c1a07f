#pragma once
// The lock a pull of cloud changes holds while it writes them, and that the
// clear of the business data holds from its export to its end, so neither
// runs inside the other. One server runs on a data folder, so the process
// has one.

#include <chrono>
#include <mutex>

namespace plivon::runtime {

std::mutex& pull_lock();

// Takes the deferred `lock` of pull_lock() within `wait`; false when a pull
// still holds it then.
bool try_pull_lock_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);

}  // namespace plivon::runtime
