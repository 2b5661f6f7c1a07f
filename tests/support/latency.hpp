#pragma once
// Latency figures for the benchmarks: runs a step a number of times (after
// one warm-up run) and reports its median and 99th percentile, alone or from
// several tills at once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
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

struct Crowd {
    double per_second = 0, p50 = 0, p99 = 0;  // steps per second; milliseconds
};

// `tills` threads, each running the step `step.make()` gives it `rounds`
// times: the steps' rate and the latencies of every step.
template <typename Step>
Crowd measure_crowd(int tills, int rounds, const Step& step) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> ms(static_cast<std::size_t>(tills));
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    threads.reserve(static_cast<std::size_t>(tills));
    for (int t = 0; t < tills; ++t) {
        threads.emplace_back([&, t] {
            auto local = step.make();
            for (int i = 0; i < rounds; ++i) {
                const auto s = Clock::now();
                local();
                ms[static_cast<std::size_t>(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return {static_cast<double>(all.size()) / seconds, all[all.size() / 2],
            all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

}  // namespace plivon::test
