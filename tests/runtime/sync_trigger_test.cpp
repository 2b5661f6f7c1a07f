// The sync worker's wake channel: a wake never waits, even when runs are
// already queued to the brim.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "runtime/sync_state.hpp"

namespace plivon::runtime {
namespace {

TEST(SyncTrigger, AWakeNeverWaitsAndAFullChannelStaysFull) {
    SyncTrigger trigger;
    for (std::size_t i = 0; i < SyncTrigger::kCapacity; ++i) ASSERT_TRUE(trigger.send());
    // Full: a send would wait here, a wake returns at once and adds nothing.
    EXPECT_TRUE(trigger.try_send());
    EXPECT_EQ(trigger.pending(), SyncTrigger::kCapacity);
    for (std::size_t i = 0; i < SyncTrigger::kCapacity; ++i) ASSERT_TRUE(trigger.receive_for(std::chrono::seconds(0)));
    EXPECT_FALSE(trigger.receive_for(std::chrono::milliseconds(1)));
    EXPECT_TRUE(trigger.try_send());
    EXPECT_EQ(trigger.pending(), 1u);
    trigger.close();
    EXPECT_FALSE(trigger.try_send());
    EXPECT_FALSE(trigger.send());
}

}  // namespace
}  // namespace plivon::runtime
