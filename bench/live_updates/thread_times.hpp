#pragma once
// What the threads of this process spent, summed by thread name: time on a
// CPU, time runnable but waiting for one (the run-queue delay), and how often
// they were switched out, voluntarily (to wait) or not (preempted). Read from
// /proc/self/task; the difference of two readings is what a phase cost.

#include <map>
#include <string>

namespace plivon::bench {

struct ThreadTimes {
    double cpu_ms = 0;
    // Of that, in user space and in the kernel (at the clock tick's grain).
    double user_ms = 0;
    double system_ms = 0;
    double run_delay_ms = 0;
    long slices = 0;
    long voluntary = 0;
    long involuntary = 0;
    int threads = 0;
};

using ThreadTimesByName = std::map<std::string, ThreadTimes>;

ThreadTimesByName thread_times();

// What `after` adds to `before`, name by name. Both readings must be taken
// while the same threads live: one that ends in between takes its figures
// with it.
ThreadTimesByName difference(const ThreadTimesByName& after, const ThreadTimesByName& before);

// Prints one line a name: CPU (and the share of it in the kernel) and
// run-queue delay per second of `seconds`,
// the delay per time slice, and the switches.
void print_thread_times(const char* label, const ThreadTimesByName& times, double seconds);

}  // namespace plivon::bench
