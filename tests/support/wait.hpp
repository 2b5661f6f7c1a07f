#pragma once
// Polls a condition until it holds or the limit passes (for state that other
// threads change, such as a server taking connections). The default limit is
// generous: it only costs time when the condition never holds, and the suite
// runs under sanitizers on a machine loaded with a test per core.

#include <chrono>
#include <functional>
#include <thread>

namespace plivon::test {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace plivon::test
