// The task runner's contract: a spawned body runs once on a thread of its
// own, a periodic one after its first delay and then each period, stop wakes
// every wait, waits for running bodies (logging by name those it had to wait
// for past the grace), joins every thread, and refuses work afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "runtime/tasks.hpp"
#include "support/wait.hpp"

namespace plivon {
namespace {

using runtime::StopSignal;
using runtime::TaskRunner;
using std::chrono::milliseconds;

// Far longer than any test runs: a wait this long only ends through stop.
constexpr milliseconds kForever = std::chrono::hours(1);
// The bound on a stop that must not wait for anything; a generous one, as a
// stuck stop is the fault it catches, not a slow one.
constexpr auto kStuck = std::chrono::seconds(20);

// Calls runner.stop(grace) on another thread; ready once stop has returned.
std::future<void> stop_async(TaskRunner& runner, milliseconds grace) {
    return std::async(std::launch::async, [&runner, grace] { runner.stop(grace); });
}

std::size_t lines_naming(const log::Capture& capture, const std::string& text) { return capture.count(text); }

TEST(TaskRunner, ASpawnedBodyRunsOnceOnAThreadOfItsOwn) {
    TaskRunner runner;
    std::atomic<int> runs{0};
    std::atomic<bool> elsewhere{false};
    const auto caller = std::this_thread::get_id();
    ASSERT_TRUE(runner.spawn("once", [&](const StopSignal& stop) {
        elsewhere = std::this_thread::get_id() != caller;
        EXPECT_FALSE(stop.stop_requested());
        ++runs;
    }));
    ASSERT_TRUE(test::wait_until([&] { return runs == 1 && runner.active().empty(); }));
    runner.stop(milliseconds(0));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(elsewhere);
}

TEST(TaskRunner, APeriodicBodyRunsAfterItsFirstDelayThenEachPeriodAndSurvivesAThrow) {
    std::vector<std::string> panics;
    std::mutex panics_mutex;
    base::set_panic_sink([&](std::string text) {
        std::lock_guard lock(panics_mutex);
        panics.push_back(std::move(text));
    });
    TaskRunner runner;
    std::atomic<int> fast{0};
    std::atomic<int> delayed{0};
    ASSERT_TRUE(runner.every(
        "fast", milliseconds(5),
        [&](const StopSignal&) {
        // Every other run throws: the panic is reported, the next run comes.
            if (++fast % 2 == 1) throw std::runtime_error("pass failed");
        },
        milliseconds(0)));
    ASSERT_TRUE(runner.every("delayed", milliseconds(5), [&](const StopSignal&) { ++delayed; }, kForever));
    EXPECT_TRUE(test::wait_until([&] { return fast >= 4; })) << fast;
    EXPECT_EQ(runner.active(), (std::vector<std::string>{"fast", "delayed"}));

    // Stop ends the hour-long first delay at once; "delayed" never ran.
    auto stopped = stop_async(runner, kForever);
    ASSERT_EQ(stopped.wait_for(kStuck), std::future_status::ready);
    EXPECT_EQ(delayed, 0);
    const int after_stop = fast;
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(fast, after_stop);
    base::set_panic_sink({});
    std::lock_guard lock(panics_mutex);
    ASSERT_GE(panics.size(), 2u);
    EXPECT_NE(panics[0].find("pass failed"), std::string::npos) << panics[0];
    EXPECT_NE(panics[0].find("fast"), std::string::npos) << panics[0];
}

TEST(TaskRunner, StopWakesABodyWaitingOnItsSignal) {
    TaskRunner runner;
    log::Capture capture;
    std::atomic<bool> waiting{false};
    std::atomic<bool> woken_by_stop{false};
    ASSERT_TRUE(runner.spawn("long wait", [&](const StopSignal& stop) {
        waiting = true;
        woken_by_stop = stop.wait_for(kForever);
    }));
    ASSERT_TRUE(test::wait_until([&] { return waiting.load(); }));
    auto stopped = stop_async(runner, kForever);
    ASSERT_EQ(stopped.wait_for(kStuck), std::future_status::ready);
    EXPECT_TRUE(woken_by_stop);
    EXPECT_TRUE(runner.active().empty());
    // It ended within the grace: nothing to report.
    EXPECT_EQ(lines_naming(capture, "cut short"), 0u);
}

TEST(TaskRunner, StopWaitsForRunningBodiesAndLogsByNameThoseStillRunningPastTheGrace) {
    log::Capture capture;
    TaskRunner runner;
    std::atomic<bool> release{false};
    std::atomic<bool> stubborn_started{false};
    std::atomic<bool> stubborn_done{false};
    std::atomic<bool> polite_done{false};
    // Ignores the signal until the test lets it go.
    ASSERT_TRUE(runner.spawn("stubborn job", [&](const StopSignal&) {
        stubborn_started = true;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
        stubborn_done = true;
    }));
    // Ends as soon as it is asked to.
    ASSERT_TRUE(runner.spawn("polite job", [&](const StopSignal& stop) {
        (void)stop.wait_for(kForever);
        polite_done = true;
    }));
    // Waits between runs when the stop comes: ending, not cut short.
    ASSERT_TRUE(runner.every("idle pass", kForever, [](const StopSignal&) {}));
    ASSERT_TRUE(test::wait_until([&] { return stubborn_started.load(); }));

    auto stopped = stop_async(runner, milliseconds(20));
    // Lets the body go however the test ends, before `stopped` waits for it.
    const struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } let_go{release};
    ASSERT_TRUE(test::wait_until([&] { return lines_naming(capture, "cut short") > 0; }, kStuck));
    // Past the grace the stubborn body is still waited for.
    EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(runner.active(), (std::vector<std::string>{"stubborn job"}));
    release = true;
    ASSERT_EQ(stopped.wait_for(kStuck), std::future_status::ready);
    stopped.get();

    EXPECT_TRUE(stubborn_done);
    EXPECT_TRUE(polite_done);
    EXPECT_TRUE(runner.active().empty());
    EXPECT_EQ(lines_naming(capture, "cut short"), 1u);
    EXPECT_EQ(lines_naming(capture, "Task 'stubborn job' cut short by the shutdown"), 1u);
}

TEST(TaskRunner, WorkOfferedOnceStoppingIsRefusedAndLogged) {
    log::Capture capture;
    TaskRunner runner;
    runner.stop(milliseconds(0));
    EXPECT_TRUE(runner.stopping());
    std::atomic<int> runs{0};
    EXPECT_FALSE(runner.spawn("late job", [&](const StopSignal&) { ++runs; }));
    EXPECT_FALSE(runner.every("late pass", milliseconds(1), [&](const StopSignal&) { ++runs; }));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(lines_naming(capture, "Task 'late job' not started: the server is stopping"), 1u);
    EXPECT_EQ(lines_naming(capture, "Task 'late pass' not started: the server is stopping"), 1u);
    // A second stop returns at once.
    runner.stop(kForever);
}

TEST(TaskRunner, ABodyCannotStopItsOwnRunner) {
    log::Capture capture;
    TaskRunner runner;
    std::atomic<bool> returned{false};
    ASSERT_TRUE(runner.spawn("self stopper", [&](const StopSignal&) {
        runner.stop(kForever);
        returned = true;
    }));
    ASSERT_TRUE(test::wait_until([&] { return returned.load(); }, kStuck));
    EXPECT_FALSE(runner.stopping());
    EXPECT_TRUE(capture.contains("A task asked its own runner to stop"));
    runner.stop(milliseconds(0));
}

TEST(TaskRunner, ManySpawnsFromManyThreadsAllRunAndFinishedThreadsAreJoined) {
    TaskRunner runner;
    std::atomic<int> runs{0};
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(runner.spawn("job", [&](const StopSignal&) { ++runs; }));
        });
    }
    for (auto& t : callers) t.join();
    ASSERT_TRUE(test::wait_until([&] { return runs == 200; })) << runs;
    EXPECT_TRUE(test::wait_until([&] { return runner.active().empty(); }));
    runner.stop(milliseconds(0));
    EXPECT_EQ(runs, 200);
}

TEST(StopSource, ASignalWaitsItsWholeTimeUntilStopIsRequested) {
    runtime::StopSource source;
    const StopSignal signal = source.signal();
    EXPECT_FALSE(signal.wait_for(milliseconds(1)));
    EXPECT_FALSE(signal.stop_requested());
    source.request_stop();
    EXPECT_TRUE(signal.stop_requested());
    EXPECT_TRUE(signal.wait_for(kForever));
    EXPECT_TRUE(source.stop_requested());
}

}  // namespace
}  // namespace plivon
