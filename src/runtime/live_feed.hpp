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
// queue fill (a till that reads slower than events come, or whose socket the
// server did not get to in time) is told to reload instead: what it held is
// folded into one "all entities changed" frame, followed by one refresh
// command for each target among the frames folded, and the events after
// that follow as usual. A slow till never makes the server hold more, and a
// burst of events costs the tills a reload, not their connection. Events
// that carry data (an online order, a cloud update, a scanned code) are lost
// in a fold; what they announce is in what the till reloads. A subscriber
// that keeps taking its frames sees every event of its audience, in
// publishing order. Only the socket can tell a till that stopped reading
// from one that was not served in time: it gives such a subscriber up
// (give_up()), which then learns that it fell behind.
//
// Publishing costs the publisher the same however many tills listen: its
// thread only hands the event to the feed's own fan-out thread, which builds
// the frame and fills the queues. Each queue has its own lock, shared only by
// that fan-out thread and the socket taking its frames, so sockets never wait
// on one another or on a publisher. A subscriber is woken only when its queue
// stops being empty.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

    // Takes the next frame. `behind` once the subscriber was given up,
    // `closed` once the feed closed; both are final.
    Status next(std::shared_ptr<const std::string>& frame);

    // True from a fold of the queue until the next frame is taken: the
    // subscriber fell a whole queue behind and has not caught up since.
    bool lagging() const;
    // Queue folds so far.
    std::uint64_t folds() const;
    // Ends the subscription as fallen behind (its queue is freed at once).
    void give_up();

    // Called from the feed's thread when the queue stops being empty or the
    // subscription ends; it must not block. Set once, before waiting.
    void on_ready(std::function<void()> wake);

    // Frames waiting now.
    std::size_t queued() const;
    // Behind or closed: next() gives nothing more.
    bool finished() const;

private:
    friend class LiveFeed;
    LiveSubscription(std::shared_ptr<LiveFeed> feed, LiveAudience audience, std::uint64_t after);

    std::shared_ptr<LiveFeed> feed_;
    const LiveAudience audience_;
    // Events numbered up to this one were sent before it subscribed.
    const std::uint64_t after_;
    struct Queued {
        std::shared_ptr<const std::string> frame;
        std::shared_ptr<const LiveEvent> event;  // none for a fold's own frames
    };
    // Replaces what the queue holds by the frames that tell the till to
    // reload it; the caller holds mutex_.
    void fold_locked(std::size_t limit);

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::deque<Queued> queue_;
    std::shared_ptr<const std::function<void()>> wake_;
    bool behind_ = false;
    bool closed_ = false;
    bool lagging_ = false;
    std::uint64_t folds_ = 0;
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
    // Queue folds so far, over all subscribers.
    std::uint64_t folds() const { return folds_.load(std::memory_order_relaxed); }

    // Hands what was sent before it on to the queues, then ends every
    // subscription (at shutdown); later subscriptions start closed.
    void close();

private:
    friend class LiveSubscription;
    LiveFeed(std::shared_ptr<LiveEventChannel> channel, std::size_t queue_limit);

    // An event taken from the channel, numbered in the channel's order; a
    // gap stands for events that went by unseen.
    struct Taken {
        std::uint64_t seq = 0;
        std::shared_ptr<const LiveEvent> event;  // none for a gap
        // Built by the fan-out thread for the first queue that takes it.
        std::shared_ptr<const std::string> frame;
    };

    // On a publisher's thread after every send: moves what the channel holds
    // into the inbox.
    void take_sent();
    // Takes what the channel holds; the caller holds inbox_mutex_.
    void take_sent_locked();
    // The fan-out thread.
    void run();
    void deliver(std::deque<Taken>& batch);
    void stop_thread();
    void remove(LiveSubscription* subscription);

    std::shared_ptr<LiveEventChannel> channel_;
    const std::size_t queue_limit_;
    std::atomic<std::uint64_t> folds_{0};

    // Publishers and subscribe() fill the inbox; the fan-out thread empties it.
    std::mutex inbox_mutex_;
    std::condition_variable inbox_ready_;
    std::optional<LiveEventChannel::Receiver> receiver_;
    std::deque<Taken> inbox_;
    std::uint64_t last_seq_ = 0;
    bool stopping_ = false;
    bool stopped_ = false;

    // Who is subscribed; a subscription leaves in its destructor, so one
    // listed here is alive while this lock is held.
    mutable std::mutex subscribers_mutex_;
    std::vector<LiveSubscription*> subscribers_;
    bool closed_ = false;

    std::thread thread_;
};

}  // namespace plivon::runtime
