// The fan-out of live events into the sockets' bounded queues.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/live_events.hpp"
#include "runtime/live_feed.hpp"
#include "support/wait.hpp"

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
    // Another business's subscriber, woken for each of its events: the wakes
    // of one delivery run after all its queues were filled, so only once it
    // is woken by a delivery after the one that brought "a" and "b" have all
    // their wakes run.
    auto other = f.feed->subscribe({"b2", {}});
    std::atomic<int> wakes{0};
    std::atomic<int> other_wakes{0};
    sub->on_ready([&] { ++wakes; });
    other->on_ready([&] { ++other_wakes; });
    EXPECT_EQ(wakes.load(), 0);
    f.send("a");
    f.send("b");
    f.send("other", "b2");
    ASSERT_TRUE(test::wait_until([&] { return other_wakes.load() == 1; }));
    EXPECT_EQ(take_all(*other).size(), 1u);
    f.send("later", "b2");
    ASSERT_TRUE(test::wait_until([&] { return other_wakes.load() == 2; }));
    EXPECT_EQ(wakes.load(), 1);  // only when the queue stopped being empty
    Status last;
    EXPECT_EQ(take_all(*sub, &last), (std::vector<std::string>{frame_of("a"), frame_of("b")}));
    EXPECT_EQ(last, Status::empty);
    f.send("c");
    ASSERT_TRUE(test::wait_until([&] { return wakes.load() == 2; }));
    EXPECT_EQ(take_all(*sub), (std::vector<std::string>{frame_of("c")}));
}

TEST(LiveFeed, APublisherNeverRunsASubscribersWake) {
    // The publisher only hands the event on: filling the queues and waking
    // the sockets happen on the feed's side, however many subscribe.
    Feed f;
    std::vector<std::shared_ptr<runtime::LiveSubscription>> subs;
    std::mutex mutex;
    std::vector<std::thread::id> woken_on;
    for (int i = 0; i < 8; ++i) {
        subs.push_back(f.feed->subscribe({"b1", {}}));
        subs.back()->on_ready([&] {
            std::lock_guard lock(mutex);
            woken_on.push_back(std::this_thread::get_id());
        });
    }
    f.send("a");
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex);
        return woken_on.size() == subs.size();
    }));
    std::lock_guard lock(mutex);
    for (const auto& id : woken_on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(LiveFeed, AFullQueueIsFoldedIntoAReloadAndAGivenUpSubscriberIsFreed) {
    Feed f(8);
    auto slow = f.feed->subscribe({"b1", {}});
    auto keeping_up = f.feed->subscribe({"b1", {}});
    std::atomic<int> slow_wakes{0};
    slow->on_ready([&] { ++slow_wakes; });
    std::vector<std::string> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(i % 2 ? "b" : "a");
        f.send(sent.back());
        ASSERT_TRUE(test::wait_until([&] { return keeping_up->queued() == 1; }));
        EXPECT_EQ(take_all(*keeping_up), std::vector<std::string>{frame_of(sent.back())});
    }
    ASSERT_TRUE(test::wait_until([&] { return slow->queued() == 8; }));
    EXPECT_FALSE(slow->lagging());
    f.send("c");  // the ninth, with eight waiting
    ASSERT_TRUE(test::wait_until([&] { return slow->folds() == 1; }));
    EXPECT_TRUE(slow->lagging());
    EXPECT_FALSE(slow->finished());
    EXPECT_EQ(f.feed->folds(), 1u);
    // Woken when its queue stopped being empty, and at the fold.
    EXPECT_TRUE(test::wait_until([&] { return slow_wakes.load() == 2; }));
    // What it held became "everything changed" and each refresh target once;
    // the event that found the queue full follows.
    const std::string reload = runtime::LiveEvent::entities_changed(std::nullopt).frame();
    Status last;
    EXPECT_EQ(take_all(*slow, &last), (std::vector<std::string>{reload, frame_of("a"), frame_of("b"), frame_of("c")}));
    EXPECT_EQ(last, Status::empty);
    EXPECT_FALSE(slow->lagging());  // it took the reload
    // The subscriber that kept up saw every event.
    ASSERT_TRUE(test::wait_until([&] { return keeping_up->queued() == 1; }));
    EXPECT_EQ(take_all(*keeping_up), std::vector<std::string>{frame_of("c")});
    // Given up (its socket found it stopped reading): freed and final.
    f.send("d");
    ASSERT_TRUE(test::wait_until([&] { return slow->queued() == 1; }));
    slow->give_up();
    EXPECT_TRUE(slow->finished());
    EXPECT_EQ(slow->queued(), 0u);
    EXPECT_TRUE(take_all(*slow, &last).empty());
    EXPECT_EQ(last, Status::behind);
    EXPECT_TRUE(test::wait_until([&] { return slow_wakes.load() == 4; }));
    f.send("e");
    ASSERT_TRUE(test::wait_until([&] { return keeping_up->queued() == 2; }));
    EXPECT_EQ(slow->queued(), 0u);
    EXPECT_EQ(take_all(*keeping_up), (std::vector<std::string>{frame_of("d"), frame_of("e")}));
    // Events of another business never fill a queue.
    auto other = f.feed->subscribe({"b2", {}});
    for (int i = 0; i < 20; ++i) f.send("x");
    f.send("mine", "b2");
    ASSERT_TRUE(test::wait_until([&] { return other->queued() == 1; }));
    EXPECT_EQ(other->folds(), 0u);
    EXPECT_FALSE(other->finished());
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
    ASSERT_TRUE(test::wait_until([&] { return a->queued() == 1; }));
    bool woken = false;
    a->on_ready([&] { woken = true; });
    EXPECT_TRUE(woken);  // an event waiting before the waker was set
    // Sent just before the close: it still reaches the queue.
    f.send("last");
    f.feed->close();
    Status last;
    EXPECT_EQ(take_all(*a, &last), (std::vector<std::string>{frame_of("queued"), frame_of("last")}));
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
    ASSERT_TRUE(test::wait_until([&] { return a->queued() == 8000 && b->queued() == 8000; }));
    const auto got_a = take_all(*a);
    const auto got_b = take_all(*b);
    EXPECT_EQ(got_a.size(), 8000u);
    EXPECT_EQ(got_a, got_b);
    // Each publisher's events in the order it sent them.
    std::vector<int> next(4, 0);
    for (const auto& frame : got_a) {
        const auto target = nlohmann::json::parse(frame)["payload"]["target"].get<std::string>();
        const int t = target[0] - '0';
        ASSERT_EQ(target, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

}  // namespace
}  // namespace plivon
