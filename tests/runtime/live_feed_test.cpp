// The fan-out of live events into the sockets' bounded queues.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/live_events.hpp"
#include "runtime/live_feed.hpp"

namespace plivon {
namespace {

using Status = runtime::LiveSubscription::Status;

struct Feed {
    std::shared_ptr<runtime::LiveEventChannel> channel = std::make_shared<runtime::LiveEventChannel>(256);
    std::shared_ptr<runtime::LiveFeed> feed;
    explicit Feed(std::size_t limit = 256) : feed(runtime::LiveFeed::attach(channel, limit)) {}
    void send(const std::string& target, std::optional<std::string> business = "b1",
              std::optional<std::string> outlet = {}) {
        channel->send(runtime::LiveEvent::refresh(target, std::move(business), std::move(outlet)));
    }
};

std::vector<std::string> take_all(runtime::LiveSubscription& s, Status* last = nullptr) {
    std::vector<std::string> out;
    std::shared_ptr<const std::string> frame;
    Status st;
    while ((st = s.next(frame)) == Status::frame) out.push_back(*frame);
    if (last) *last = st;
    return out;
}

std::string frame_of(const std::string& target) { return runtime::LiveEvent::refresh(target, "b1").frame(); }

TEST(LiveFeed, WhoseEventsReachWhom) {
    struct Case {
        std::optional<std::string> event_business, event_outlet;
        std::string audience_business;
        std::optional<std::string> audience_outlet;
        bool reaches;
    };
    const std::vector<Case> cases = {
        {"b1", {}, "b1", {}, true},      {"b1", {}, "b1", "o1", true}, {"b1", "o1", "b1", "o1", true},
        {"b1", "o1", "b1", "o2", false}, {"b1", "o1", "b1", {}, true}, {"b2", {}, "b1", {}, false},
        {"b2", "o1", "b1", "o1", false}, {{}, {}, "b1", "o1", true},   {{}, "o1", "b1", "o2", false},
    };
    for (const auto& c : cases) {
        const auto event = runtime::LiveEvent::refresh("t", c.event_business, c.event_outlet);
        EXPECT_EQ(runtime::concerns(event, {c.audience_business, c.audience_outlet}), c.reaches)
            << c.event_business.value_or("-") << "/" << c.event_outlet.value_or("-") << " to " << c.audience_business
            << "/" << c.audience_outlet.value_or("-");
    }
}

TEST(LiveFeed, ASubscriberSeesLaterEventsInOrderAndIsWokenOncePerBatch) {
    Feed f;
    f.send("before");
    auto sub = f.feed->subscribe({"b1", {}});
    int wakes = 0;
    sub->on_ready([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    f.send("a");
    f.send("b");
    f.send("other", "b2");
    EXPECT_EQ(wakes, 1);  // only when the queue stopped being empty
    Status last;
    EXPECT_EQ(take_all(*sub, &last), (std::vector<std::string>{frame_of("a"), frame_of("b")}));
    EXPECT_EQ(last, Status::empty);
    f.send("c");
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(take_all(*sub), (std::vector<std::string>{frame_of("c")}));
}

TEST(LiveFeed, AFullQueueCutsItsSubscriberOffAndFreesIt) {
    Feed f(4);
    auto slow = f.feed->subscribe({"b1", {}});
    auto keeping_up = f.feed->subscribe({"b1", {}});
    int slow_wakes = 0;
    slow->on_ready([&] { ++slow_wakes; });
    for (int i = 0; i < 4; ++i) {
        f.send(std::to_string(i));
        EXPECT_EQ(take_all(*keeping_up).size(), 1u);
    }
    EXPECT_EQ(slow->queued(), 4u);
    EXPECT_FALSE(slow->finished());
    f.send("4");  // the fifth, with four waiting
    EXPECT_EQ(slow->queued(), 0u);
    EXPECT_TRUE(slow->finished());
    EXPECT_EQ(slow_wakes, 2);
    Status last;
    EXPECT_TRUE(take_all(*slow, &last).empty());
    EXPECT_EQ(last, Status::behind);
    f.send("5");
    EXPECT_EQ(slow->queued(), 0u);
    EXPECT_EQ(take_all(*keeping_up), (std::vector<std::string>{frame_of("4"), frame_of("5")}));
    // Events of another business never fill a queue.
    auto other = f.feed->subscribe({"b2", {}});
    for (int i = 0; i < 20; ++i) f.send("x");
    EXPECT_FALSE(other->finished());
    EXPECT_EQ(other->queued(), 0u);
}

TEST(LiveFeed, ClosingEndsEverySubscriptionAndGoneOnesLeave) {
    Feed f;
    auto a = f.feed->subscribe({"b1", {}});
    {
        auto b = f.feed->subscribe({"b1", {}});
        EXPECT_EQ(f.feed->subscribers(), 2u);
    }
    EXPECT_EQ(f.feed->subscribers(), 1u);
    f.send("queued");
    bool woken = false;
    a->on_ready([&] { woken = true; });
    EXPECT_TRUE(woken);  // an event waiting before the waker was set
    f.feed->close();
    Status last;
    EXPECT_EQ(take_all(*a, &last).size(), 1u);  // what was queued still goes out
    EXPECT_EQ(last, Status::closed);
    auto late = f.feed->subscribe({"b1", {}});
    EXPECT_TRUE(late->finished());
}

TEST(LiveFeed, PublishersOnManyThreadsKeepOneOrderForEverySubscriber) {
    Feed f(100000);
    auto a = f.feed->subscribe({"b1", {}});
    auto b = f.feed->subscribe({"b1", {}});
    std::vector<std::thread> publishers;
    publishers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) f.send(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& p : publishers) p.join();
    const auto got_a = take_all(*a);
    const auto got_b = take_all(*b);
    EXPECT_EQ(got_a.size(), 8000u);
    EXPECT_EQ(got_a, got_b);
}

}  // namespace
}  // namespace plivon
