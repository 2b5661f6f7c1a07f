#include "support/machine_stalls.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace plivon::bench {
namespace {

// A piece this many times slower than usual on the CPU clock is the
// machine's stall, not noise: caches and frequency move a piece by well
// under that.
constexpr double kStalledAt = 3.0;
// Slow pieces this close together are one stall.
constexpr auto kSameStall = std::chrono::milliseconds(20);
constexpr double kPieceUs = 100;

volatile std::uint64_t g_sink = 0;

void piece(long iterations) {
    std::uint64_t x = 1;
    for (long i = 0; i < iterations; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    g_sink = x;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double timed_piece_us(long iterations) {
    const double start = thread_cpu_us();
    piece(iterations);
    return thread_cpu_us() - start;
}

}  // namespace

MachineStalls::MachineStalls() {
    long iterations = 20'000;
    double best = timed_piece_us(iterations);
    for (int i = 0; i < 10; ++i) best = std::min(best, timed_piece_us(iterations));
    iterations_ = std::max(1L, static_cast<long>(static_cast<double>(iterations) * kPieceUs / std::max(best, 1.0)));
    usual_us_ = timed_piece_us(iterations_);
    for (int i = 0; i < 30; ++i) usual_us_ = std::min(usual_us_, timed_piece_us(iterations_));
    thread_ = std::thread([this] { run(); });
}

MachineStalls::~MachineStalls() { stop(); }

void MachineStalls::stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
}

void MachineStalls::run() {
    while (!done_.load(std::memory_order_relaxed)) {
        const auto from = Clock::now();
        const double cpu_us = timed_piece_us(iterations_);
        const auto to = Clock::now();
        // The usual time follows the machine at its fastest.
        usual_us_ = std::min(usual_us_, cpu_us);
        const double slowdown = cpu_us / std::max(usual_us_, 1e-3);
        if (slowdown >= kStalledAt) {
            worst_ = std::max(worst_, slowdown);
            if (!windows_.empty() && from - windows_.back().to <= kSameStall) {
                windows_.back().to = to;
            } else {
                windows_.push_back({from, to});
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(900));
    }
}

bool MachineStalls::met(Clock::time_point from, Clock::time_point to, Clock::duration shift) const {
    // The windows come in time order: the first that ends at or after
    // `from` is the only one that can touch the span first.
    const auto it = std::lower_bound(windows_.begin(), windows_.end(), from,
                                     [&](const Window& w, Clock::time_point t) { return w.to + shift < t; });
    return it != windows_.end() && it->from + shift <= to;
}

double MachineStalls::stalled_ms() const {
    double ms = 0;
    for (const Window& w : windows_) ms += std::chrono::duration<double, std::milli>(w.to - w.from).count();
    return ms;
}

std::string MachineStalls::summary() const {
    if (windows_.empty()) return "no stall of the machine";
    return fmt::format(
        "the machine stalled {} time{}, {:.0f} ms in all (a {:.0f} µs piece of CPU work took up to "
        "{:.1f}x its usual time)",
        windows_.size(), windows_.size() == 1 ? "" : "s", stalled_ms(), kPieceUs, worst_);
}

}  // namespace plivon::bench
