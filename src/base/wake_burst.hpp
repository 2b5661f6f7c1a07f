#pragma once
// A burst of wakes from one thread to others, handed over at its end.
//
// A thread that wakes many waiters in a row (one event for a thousand
// sockets) would wake each receiving thread again and again as it drains
// faster than the burst comes. While a WakeBurst lives on a thread, a
// receiver may defer its own wake-up (the post that makes its thread run)
// to the end of the burst, and collect the waiters meanwhile: each thread
// is then woken once for the whole burst.

#include <functional>
#include <vector>

namespace plivon::base {

class WakeBurst {
public:
    WakeBurst();
    // Runs what was deferred, in order; a burst opened inside another hands
    // it on to that one.
    ~WakeBurst();
    WakeBurst(const WakeBurst&) = delete;
    WakeBurst& operator=(const WakeBurst&) = delete;

    // Whether a burst is open on the calling thread.
    static bool open();
    // Runs `post` when the calling thread's burst ends (now when none is
    // open). `post` must not block.
    static void at_end(std::function<void()> post);

private:
    WakeBurst* outer_;
    std::vector<std::function<void()>> deferred_;
};

}  // namespace plivon::base
