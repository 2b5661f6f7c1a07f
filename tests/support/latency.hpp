#pragma once
// Latency figures for the benchmarks: runs a step a number of times (after
// one warm-up run) and reports its median and 99th percentile.

#include <algorithm>
#include <chrono>
#include <vector>

namespace plivon::test {

struct Latency {
    double p50 = 0, p99 = 0;  // milliseconds
};

template <typename F>
Latency measure_latency(int rounds, F&& step) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    ms.reserve(rounds);
    step();  // warm the caches and prepared statements
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace plivon::test
