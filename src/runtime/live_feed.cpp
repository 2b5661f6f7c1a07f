#include "runtime/live_feed.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/live_events.hpp"

namespace plivon::runtime {

bool concerns(const LiveEvent& event, const LiveAudience& audience) {
    if (event.business_id && *event.business_id != audience.business_id) return false;
    if (event.outlet_id && audience.outlet_id && *event.outlet_id != *audience.outlet_id) return false;
    return true;
}

LiveSubscription::LiveSubscription(std::shared_ptr<LiveFeed> feed, LiveAudience audience)
    : feed_(std::move(feed)), audience_(std::move(audience)) {}

LiveSubscription::~LiveSubscription() { feed_->remove(this); }

LiveSubscription::Status LiveSubscription::next(std::shared_ptr<const std::string>& frame) {
    std::lock_guard lock(feed_->mutex_);
    if (behind_) return Status::behind;
    if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
        return Status::frame;
    }
    return closed_ ? Status::closed : Status::empty;
}

void LiveSubscription::on_ready(std::function<void()> wake) {
    bool ready = false;
    {
        std::lock_guard lock(feed_->mutex_);
        wake_ = std::move(wake);
        ready = behind_ || closed_ || !queue_.empty();
    }
    // What came before the waker was set is not left waiting.
    if (ready && wake_) wake_();
}

std::size_t LiveSubscription::queued() const {
    std::lock_guard lock(feed_->mutex_);
    return queue_.size();
}

bool LiveSubscription::finished() const {
    std::lock_guard lock(feed_->mutex_);
    return behind_ || closed_;
}

LiveFeed::LiveFeed(std::shared_ptr<LiveEventChannel> channel, std::size_t queue_limit)
    : channel_(std::move(channel)), queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

LiveFeed::~LiveFeed() = default;

std::shared_ptr<LiveFeed> LiveFeed::attach(const std::shared_ptr<LiveEventChannel>& channel, std::size_t queue_limit) {
    std::shared_ptr<LiveFeed> feed(new LiveFeed(channel, queue_limit));
    {
        std::lock_guard lock(feed->mutex_);
        feed->receiver_.emplace(LiveEventChannel::subscribe(channel));
    }
    feed->receiver_->set_waker([weak = std::weak_ptr<LiveFeed>(feed)] {
        if (auto f = weak.lock()) f->fan_out();
    });
    return feed;
}

std::shared_ptr<LiveSubscription> LiveFeed::subscribe(LiveAudience audience) {
    std::shared_ptr<LiveSubscription> sub(new LiveSubscription(shared_from_this(), std::move(audience)));
    std::lock_guard lock(mutex_);
    sub->closed_ = closed_;
    subscribers_.push_back(sub.get());
    return sub;
}

std::size_t LiveFeed::subscribers() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

void LiveFeed::remove(LiveSubscription* subscription) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscription);
}

void LiveFeed::close() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (LiveSubscription* s : subscribers_) {
            s->closed_ = true;
            if (s->wake_) wake.push_back(s->wake_);
        }
    }
    for (auto& w : wake) w();
}

void LiveFeed::fan_out() {
    std::vector<std::function<void()>> wake;
    {
        // Publishers on several threads drain in turn, so each queue gets
        // the events in the channel's order.
        std::lock_guard lock(mutex_);
        if (!receiver_) return;
        for (;;) {
            auto got = receiver_->try_recv();
            if (std::holds_alternative<LiveEventChannel::Empty>(got)) break;
            if (std::holds_alternative<LiveEventChannel::Closed>(got)) break;
            if (std::holds_alternative<LiveEventChannel::Lagged>(got)) {
                // Events went by unseen: no subscriber can be sure it saw
                // them all, so each is told it fell behind.
                for (LiveSubscription* s : subscribers_) {
                    if (s->behind_) continue;
                    s->behind_ = true;
                    s->queue_.clear();
                    if (s->wake_) wake.push_back(s->wake_);
                }
                continue;
            }
            const LiveEvent& event = std::get<LiveEvent>(got);
            std::shared_ptr<const std::string> frame;
            for (LiveSubscription* s : subscribers_) {
                if (s->behind_ || s->closed_ || !concerns(event, s->audience_)) continue;
                if (s->queue_.size() >= queue_limit_) {
                    s->behind_ = true;
                    // Given back at once: a till that stopped reading holds
                    // nothing while it waits to be dropped.
                    std::deque<std::shared_ptr<const std::string>>().swap(s->queue_);
                    if (s->wake_) wake.push_back(s->wake_);
                    continue;
                }
                if (!frame) frame = std::make_shared<const std::string>(event.frame());
                const bool was_empty = s->queue_.empty();
                s->queue_.push_back(frame);
                if (was_empty && s->wake_) wake.push_back(s->wake_);
            }
        }
    }
    for (auto& w : wake) w();
}

}  // namespace plivon::runtime
