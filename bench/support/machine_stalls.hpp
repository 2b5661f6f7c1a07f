#pragma once
// The machine's own stalls during a benchmark. A thread does a fixed piece
// of arithmetic about once a millisecond and times it on its own CPU clock.
// On a virtual machine whose host runs other work, every virtual CPU can
// slow down at once for tens of milliseconds: the piece then takes several
// times its usual CPU time although the thread ran all along (time taken
// from it by this machine's own threads shows on the wall clock, not on its
// CPU clock). A request caught in such a stretch is slow whatever the server
// does, so a benchmark can give its latencies with and without those.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace plivon::bench {

class MachineStalls {
public:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point from;
        Clock::time_point to;
    };

    // Calibrates the piece and starts the thread.
    MachineStalls();
    ~MachineStalls();
    MachineStalls(const MachineStalls&) = delete;
    MachineStalls& operator=(const MachineStalls&) = delete;

    // Ends the thread; what follows reads the stalls seen until then.
    void stop();

    const std::vector<Window>& windows() const { return windows_; }
    // Whether the span from..to met a stall (touched one of the windows).
    // With a shift, whether it met the windows moved by that much: spans
    // left out at times that have nothing to do with the stalls, which show
    // what leaving out as many spans does by itself.
    bool met(Clock::time_point from, Clock::time_point to, Clock::duration shift = {}) const;
    double stalled_ms() const;
    // "no stall of the machine", or how many, how long in all, and how slow.
    std::string summary() const;

private:
    void run();

    long iterations_ = 0;  // the piece: this many steps of arithmetic
    double usual_us_ = 0;  // its CPU time when the machine runs at speed
    double worst_ = 1;     // the most CPU time a piece took, as a multiple of usual_us_
    std::atomic<bool> done_{false};
    std::vector<Window> windows_;
    std::thread thread_;
};

}  // namespace plivon::bench
