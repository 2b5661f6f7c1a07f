#pragma once
// Polls a condition until it holds or the limit passes (for state that other
// threads change, such as a server taking connections).

#include <chrono>
#include <functional>
#include <thread>

namespace plivon::test {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace plivon::test
