#include "runtime/pull_lock.hpp"

#include <mutex>

namespace plivon::runtime {

std::timed_mutex& pull_lock() {
    static std::timed_mutex lock;
    return lock;
}

}  // namespace plivon::runtime
