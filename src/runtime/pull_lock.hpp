#pragma once
// The lock a pull of cloud changes holds while it writes them, and that the
// clear of the business data holds from its export to its end, so neither
// runs inside the other. One server runs on a data folder, so the process
// has one.

#include <mutex>

namespace plivon::runtime {

std::timed_mutex& pull_lock();

}  // namespace plivon::runtime
