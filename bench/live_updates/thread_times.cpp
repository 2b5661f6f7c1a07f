/*
 * Sums the scheduler's per-thread counters from /proc into one entry per thread name, so threads
 * that share a name are added together. The counters are running totals, so a phase is measured by
 * taking a reading before it and one after, subtracting them by name, and printing the result with
 * the phase's length in seconds. No state is kept between calls.
 */
#include "live_updates/thread_times.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace plivon::bench {

ThreadTimesByName thread_times() {
    ThreadTimesByName out;
    std::error_code ec;
    // With the error code passed in, a directory that can't be opened gives an empty loop and so
    // an empty map, not an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        {
            std::ifstream comm(task.path() / "comm");
            // A thread may end between the listing and this read; it is then left out.
            if (!std::getline(comm, name)) continue;
        }
        // "<ns on a CPU> <ns waiting on a run queue> <time slices>"
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu = 0, waiting = 0;
        long slices = 0;
        // Skipping here, before the map is touched, keeps a vanished thread from leaving an entry
        // of zeros.
        if (!(schedstat >> on_cpu >> waiting >> slices)) continue;
        // "<tid> (<name>) <state> ..." with utime and stime the 14th and
        // 15th fields; the name may hold spaces, so count after the ')'.
        double user_ticks = 0, system_ticks = 0;
        {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The last ')' is sought because the name itself may contain one.
            const auto close = line.rfind(')');
            if (close != std::string::npos) {
                std::istringstream fields(line.substr(close + 2));
                std::string skip;
                // The first word after the name is field 3, so eleven words are skipped and the
                // next read is field 14.
                for (int i = 3; i < 14 && fields >> skip; ++i) {
                }
                fields >> user_ticks >> system_ticks;
            }
        }
        long voluntary = 0, involuntary = 0;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view kVoluntary = "voluntary_ctxt_switches:";
            constexpr std::string_view kInvoluntary = "nonvoluntary_ctxt_switches:";
            if (line.starts_with(kVoluntary)) voluntary = std::stol(line.substr(kVoluntary.size()));
            if (line.starts_with(kInvoluntary)) involuntary = std::stol(line.substr(kInvoluntary.size()));
        }
        ThreadTimes& t = out[name];
        t.cpu_ms += on_cpu / 1e6;
        // Ticks become milliseconds: at 100 ticks a second, one tick is 10 ms.
        const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        t.user_ms += user_ticks * tick_ms;
        t.system_ms += system_ticks * tick_ms;
        t.run_delay_ms += waiting / 1e6;
        t.slices += slices;
        t.voluntary += voluntary;
        t.involuntary += involuntary;
        ++t.threads;
    }
    return out;
}

ThreadTimesByName difference(const ThreadTimesByName& after, const ThreadTimesByName& before) {
    ThreadTimesByName out = after;
    for (auto& [name, t] : out) {
        const auto was = before.find(name);
        // A name absent from the earlier reading keeps its full figures; one absent from the later
        // reading is dropped. The thread count is not subtracted and stays that of the later
        // reading.
        if (was == before.end()) continue;
        t.cpu_ms -= was->second.cpu_ms;
        t.user_ms -= was->second.user_ms;
        t.system_ms -= was->second.system_ms;
        t.run_delay_ms -= was->second.run_delay_ms;
        t.slices -= was->second.slices;
        t.voluntary -= was->second.voluntary;
        t.involuntary -= was->second.involuntary;
    }
    return out;
}

void print_thread_times(const char* label, const ThreadTimesByName& times, double seconds) {
    std::printf("  threads during %s (per second; delay = runnable, waiting for a CPU):\n", label);
    std::printf("    %-16s %7s %12s %9s %12s %14s %10s %10s\n", "name", "threads", "cpu ms/s", "kernel %", "delay ms/s",
                "delay/slice us", "vol/s", "invol/s");
    for (const auto& [name, t] : times) {
        // A name is hidden only when it is low on both counts: over 10 s, 4 ms of CPU with 12
        // slices is still printed.
        if (t.cpu_ms < 0.5 * seconds && t.slices < 10) continue;
        // The kernel share is taken of the tick-based sum, not of cpu_ms, so both sides have the
        // same grain.
        const double ticked = t.user_ms + t.system_ms;
        std::printf("    %-16s %7d %12.1f %9.0f %12.1f %14.1f %10.0f %10.0f\n", name.c_str(), t.threads,
                    t.cpu_ms / seconds, ticked > 0 ? 100.0 * t.system_ms / ticked : 0.0, t.run_delay_ms / seconds,
                    t.slices > 0 ? 1000.0 * t.run_delay_ms / static_cast<double>(t.slices) : 0.0,
                    static_cast<double>(t.voluntary) / seconds, static_cast<double>(t.involuntary) / seconds);
    }
}

}  // namespace plivon::bench
