// Wakes deferred to the end of a burst: held while the outermost burst is
// open on the thread, run once it ends, in the order they came; other
// threads and a thread with no burst open are not held.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/wake_burst.hpp"

namespace plivon::base {
namespace {

TEST(WakeBurst, WakesWaitForTheOutermostBurstOfTheirThreadAndRunInOrder) {
    std::string ran;
    WakeBurst::at_end([&] { ran += "now;"; });
    EXPECT_EQ(ran, "now;");
    EXPECT_FALSE(WakeBurst::open());
    {
        const WakeBurst outer;
        EXPECT_TRUE(WakeBurst::open());
        WakeBurst::at_end([&] { ran += "a;"; });
        {
            const WakeBurst inner;
            WakeBurst::at_end([&] { ran += "b;"; });
        }
        // The inner burst is part of the outer one: nothing ran yet.
        EXPECT_TRUE(WakeBurst::open());
        EXPECT_EQ(ran, "now;");
        std::thread other([&] {
            EXPECT_FALSE(WakeBurst::open());
            WakeBurst::at_end([&] { ran += "other;"; });
        });
        other.join();
        EXPECT_EQ(ran, "now;other;");
        WakeBurst::at_end([&] { ran += "c;"; });
        EXPECT_EQ(ran, "now;other;");
    }
    EXPECT_FALSE(WakeBurst::open());
    EXPECT_EQ(ran, "now;other;a;b;c;");
}

}  // namespace
}  // namespace plivon::base
