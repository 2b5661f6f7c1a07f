#include "runtime/live_feed.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/wake_burst.hpp"
#include "runtime/live_events.hpp"

namespace plivon::runtime {

bool concerns(const LiveEvent& event, const LiveAudience& audience) {
    if (event.business_id && *event.business_id != audience.business_id) return false;
    if (event.outlet_id && audience.outlet_id && *event.outlet_id != *audience.outlet_id) return false;
    return true;
}

LiveSubscription::LiveSubscription(std::shared_ptr<LiveFeed> feed, LiveAudience audience, std::uint64_t after)
    : feed_(std::move(feed)), audience_(std::move(audience)), after_(after) {}

LiveSubscription::~LiveSubscription() { feed_->remove(this); }

LiveSubscription::Status LiveSubscription::next(std::shared_ptr<const std::string>& frame) {
    std::lock_guard lock(mutex_);
    if (behind_) return Status::behind;
    if (!queue_.empty()) {
        frame = std::move(queue_.front().frame);
        queue_.pop_front();
        lagging_ = false;
        return Status::frame;
    }
    return closed_ ? Status::closed : Status::empty;
}

bool LiveSubscription::lagging() const {
    std::lock_guard lock(mutex_);
    return lagging_ && !behind_ && !closed_;
}

std::uint64_t LiveSubscription::folds() const {
    std::lock_guard lock(mutex_);
    return folds_;
}

void LiveSubscription::give_up() {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        if (behind_ || closed_) return;
        behind_ = true;
        std::deque<Queued>().swap(queue_);
        wake = wake_;
    }
    if (wake && *wake) (*wake)();
}

void LiveSubscription::fold_locked(std::size_t limit) {
    // The frames that say "reload": everything changed, then each refresh
    // target that was waiting, in the order first seen. A till that reloads
    // everything needs no more than that; room is kept for what follows.
    static const auto kReload = std::make_shared<const std::string>(LiveEvent::entities_changed(std::nullopt).frame());
    const std::size_t room = std::max<std::size_t>(limit / 2, 1);
    std::vector<std::string> targets;
    for (const Queued& q : queue_) {
        if (!q.event || q.event->kind != LiveEvent::Kind::refresh_command) continue;
        if (std::find(targets.begin(), targets.end(), q.event->target) != targets.end()) continue;
        if (targets.size() + 1 < room) targets.push_back(q.event->target);
    }
    std::deque<Queued>().swap(queue_);
    queue_.push_back(Queued{kReload, nullptr});
    for (auto& t : targets) {
        auto event = std::make_shared<const LiveEvent>(LiveEvent::refresh(std::move(t), std::nullopt));
        queue_.push_back(Queued{std::make_shared<const std::string>(event->frame()), event});
    }
    lagging_ = true;
    ++folds_;
    feed_->folds_.fetch_add(1, std::memory_order_relaxed);
}

void LiveSubscription::on_ready(std::function<void()> wake) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
    bool ready = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = shared;
        ready = behind_ || closed_ || lagging_ || !queue_.empty();
    }
    // What came before the waker was set is not left waiting.
    if (ready && *shared) (*shared)();
}

std::size_t LiveSubscription::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool LiveSubscription::finished() const {
    std::lock_guard lock(mutex_);
    return behind_ || closed_;
}

LiveFeed::LiveFeed(std::shared_ptr<LiveEventChannel> channel, std::size_t queue_limit)
    : channel_(std::move(channel)), queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

LiveFeed::~LiveFeed() { stop_thread(); }

std::shared_ptr<LiveFeed> LiveFeed::attach(const std::shared_ptr<LiveEventChannel>& channel, std::size_t queue_limit) {
    std::shared_ptr<LiveFeed> feed(new LiveFeed(channel, queue_limit));
    {
        std::lock_guard lock(feed->inbox_mutex_);
        feed->receiver_.emplace(LiveEventChannel::subscribe(channel));
    }
    feed->receiver_->set_waker([weak = std::weak_ptr<LiveFeed>(feed)] {
        if (auto f = weak.lock()) f->take_sent();
    });
    // The thread never owns the feed: the feed's end joins it.
    feed->thread_ = std::thread([raw = feed.get()] { raw->run(); });
    (void)pthread_setname_np(feed->thread_.native_handle(), "plivon-live");
    return feed;
}

std::shared_ptr<LiveSubscription> LiveFeed::subscribe(LiveAudience audience) {
    // Listed before the fan-out thread can hand on anything sent after this:
    // it hands a batch on under the subscribers' lock, held here from before
    // the numbering to the listing. Whatever was sent before is numbered
    // first, so the new queue starts with the first event sent after it. The
    // inbox lock, which publishers take, is held only for the numbering.
    std::lock_guard lock(subscribers_mutex_);
    std::uint64_t after = 0;
    {
        std::lock_guard inbox(inbox_mutex_);
        if (!stopped_) take_sent_locked();
        after = last_seq_;
    }
    inbox_ready_.notify_one();
    std::shared_ptr<LiveSubscription> sub(new LiveSubscription(shared_from_this(), std::move(audience), after));
    sub->closed_ = closed_;
    subscribers_.push_back(sub.get());
    return sub;
}

std::size_t LiveFeed::subscribers() const {
    std::lock_guard lock(subscribers_mutex_);
    return subscribers_.size();
}

void LiveFeed::remove(LiveSubscription* subscription) {
    std::lock_guard lock(subscribers_mutex_);
    std::erase(subscribers_, subscription);
}

void LiveFeed::close() {
    // What was sent before the close still reaches the queues.
    stop_thread();
    std::vector<std::shared_ptr<const std::function<void()>>> wake;
    {
        std::lock_guard lock(subscribers_mutex_);
        closed_ = true;
        for (LiveSubscription* s : subscribers_) {
            std::lock_guard sub_lock(s->mutex_);
            s->closed_ = true;
            if (s->wake_) wake.push_back(s->wake_);
        }
    }
    for (const auto& w : wake) {
        if (*w) (*w)();
    }
}

void LiveFeed::take_sent() {
    {
        std::lock_guard lock(inbox_mutex_);
        if (stopped_) return;
        take_sent_locked();
    }
    inbox_ready_.notify_one();
}

void LiveFeed::take_sent_locked() {
    if (!receiver_) return;
    for (;;) {
        auto got = receiver_->try_recv();
        if (std::holds_alternative<LiveEventChannel::Empty>(got)) break;
        if (std::holds_alternative<LiveEventChannel::Closed>(got)) break;
        if (std::holds_alternative<LiveEventChannel::Lagged>(got)) {
            inbox_.push_back(Taken{++last_seq_, nullptr, nullptr});
            continue;
        }
        inbox_.push_back(
            Taken{++last_seq_, std::make_shared<const LiveEvent>(std::move(std::get<LiveEvent>(got))), nullptr});
    }
}

void LiveFeed::stop_thread() {
    {
        std::lock_guard lock(inbox_mutex_);
        stopping_ = true;
    }
    inbox_ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(inbox_mutex_);
    stopped_ = true;
    inbox_.clear();
}

void LiveFeed::run() {
    for (;;) {
        std::deque<Taken> batch;
        {
            std::unique_lock lock(inbox_mutex_);
            inbox_ready_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
            if (inbox_.empty()) return;
            batch.swap(inbox_);
        }
        deliver(batch);
    }
}

void LiveFeed::deliver(std::deque<Taken>& batch) {
    std::vector<std::shared_ptr<const std::function<void()>>> wake;
    {
        std::lock_guard lock(subscribers_mutex_);
        for (LiveSubscription* s : subscribers_) {
            std::lock_guard sub_lock(s->mutex_);
            if (s->behind_ || s->closed_) continue;
            const bool was_empty = s->queue_.empty();
            const std::uint64_t folds_before = s->folds_;
            for (Taken& taken : batch) {
                if (taken.seq <= s->after_) continue;
                // A gap: events went by unseen, so no subscriber can be sure
                // it saw them all. A full queue: the till is not keeping up.
                // Either way it is told to reload, and what it held is given
                // back at once.
                if (!taken.event) {
                    s->fold_locked(queue_limit_);
                    continue;
                }
                if (!concerns(*taken.event, s->audience_)) continue;
                if (s->queue_.size() >= queue_limit_) s->fold_locked(queue_limit_);
                // A queue too small for the fold and this event: the reload
                // stands for it.
                if (s->queue_.size() >= queue_limit_) continue;
                if (!taken.frame) taken.frame = std::make_shared<const std::string>(taken.event->frame());
                s->queue_.push_back(LiveSubscription::Queued{taken.frame, taken.event});
            }
            // Woken when there is something new to take, and at a fold, so
            // that the socket can look at whether its till still reads.
            const bool woken = (was_empty && !s->queue_.empty()) || s->folds_ != folds_before;
            if (woken && s->wake_) wake.push_back(s->wake_);
        }
    }
    // One burst: the threads serving these subscribers are each woken once,
    // after the last of them was told.
    const base::WakeBurst burst;
    for (const auto& w : wake) {
        if (*w) (*w)();
    }
}

}  // namespace plivon::runtime
