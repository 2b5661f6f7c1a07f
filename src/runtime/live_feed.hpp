#pragma once
// The fan-out of live events to the tills' sockets: one bounded queue per
// socket.
//
// The feed listens on the live-event channel. Every event sent there is put,
// as its frame text (built once, shared by every queue), into the queue of
// each subscriber whose audience it concerns: the event's business (and its
// outlet, when both the event and the subscriber name one). An event that
// names no business concerns every subscriber.
//
// A queue holds at most `queue_limit` frames. A subscriber that lets its
// queue fill (a till that stopped reading, or reads slower than events come)
// is cut off: its queue is emptied and it learns that it fell behind, so a
// slow till never makes the server hold more. A subscriber that keeps taking
// its frames sees every event of its audience, in publishing order.
//
// Publishing stays cheap: the fan-out runs on the publisher's thread under
// the feed's short lock, and wakes a subscriber only when its queue stops
// being empty.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/live_events.hpp"

namespace plivon::runtime {

// Whose events a subscriber gets.
struct LiveAudience {
    std::string business_id;
    std::optional<std::string> outlet_id;
};

// Whether an event concerns an audience.
bool concerns(const LiveEvent& event, const LiveAudience& audience);

class LiveFeed;

class LiveSubscription {
public:
    enum class Status { frame, empty, behind, closed };

    ~LiveSubscription();
    LiveSubscription(const LiveSubscription&) = delete;
    LiveSubscription& operator=(const LiveSubscription&) = delete;

    // Takes the next frame. `behind` once the queue overflowed, `closed` once
    // the feed closed; both are final.
    Status next(std::shared_ptr<const std::string>& frame);

    // Called from a publisher's thread when the queue stops being empty or
    // the subscription ends; it must not block. Set once, before waiting.
    void on_ready(std::function<void()> wake);

    // Frames waiting now.
    std::size_t queued() const;
    // Behind or closed: next() gives nothing more.
    bool finished() const;

private:
    friend class LiveFeed;
    LiveSubscription(std::shared_ptr<LiveFeed> feed, LiveAudience audience);

    std::shared_ptr<LiveFeed> feed_;
    LiveAudience audience_;
    // Guarded by the feed's lock.
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::function<void()> wake_;
    bool behind_ = false;
    bool closed_ = false;
};

class LiveFeed : public std::enable_shared_from_this<LiveFeed> {
public:
    // A feed fanning out every event later sent on `channel`.
    static std::shared_ptr<LiveFeed> attach(const std::shared_ptr<LiveEventChannel>& channel,
                                            std::size_t queue_limit = kLiveEventCapacity);

    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // A new subscriber: it sees the events sent from now on.
    std::shared_ptr<LiveSubscription> subscribe(LiveAudience audience);

    std::size_t subscribers() const;
    std::size_t queue_limit() const { return queue_limit_; }

    // Ends every subscription (at shutdown); later subscriptions start closed.
    void close();

private:
    friend class LiveSubscription;
    LiveFeed(std::shared_ptr<LiveEventChannel> channel, std::size_t queue_limit);

    // Moves what the channel holds into the queues; runs after every send.
    void fan_out();
    void remove(LiveSubscription* subscription);

    std::shared_ptr<LiveEventChannel> channel_;
    std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::optional<LiveEventChannel::Receiver> receiver_;
    std::vector<LiveSubscription*> subscribers_;
    bool closed_ = false;
};

}  // namespace plivon::runtime
