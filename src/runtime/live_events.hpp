#pragma once
// Change events for the tills, and the one broadcast channel that carries
// them from publishers (routes, tasks) to the live-updates sockets.
//
// Publishing never waits: the channel keeps the newest 256 events and a new
// event overwrites the oldest. A receiver sees every event published after
// it subscribed, in order; one that falls more than 256 behind is told how
// many it missed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace plivon::runtime {

struct LiveEvent {
    enum class Kind { entities_changed, refresh_command, online_order_received, data_update, barcode_scanned };
    Kind kind = Kind::entities_changed;
    std::string target;       // RefreshCommand: "items" or "notifications"
    nlohmann::json payload;   // the two kinds that carry the cloud's value
    // Whose event it is; a socket passes an event only to tills of this
    // business (and outlet, when one is named).
    std::optional<std::string> business_id;
    std::optional<std::string> outlet_id;

    static LiveEvent entities_changed(std::optional<std::string> business_id,
                                      std::optional<std::string> outlet_id = {});
    static LiveEvent refresh(std::string target, std::optional<std::string> business_id,
                             std::optional<std::string> outlet_id = {});
    // A code read by a barcode scanner of the outlet: for the till on this
    // machine (the desktop window), {"payload":"<code>","type":"barcode-scanned"}.
    static LiveEvent barcode_scanned(std::string code, std::string business_id, std::string outlet_id);

    // The WebSocket frame: {"payload":...,"type":"..."} with sorted keys.
    std::string frame() const;
};

template <typename T>
class Broadcast {
public:
    struct Lagged {
        std::uint64_t missed;
    };
    struct Empty {};
    struct Closed {};
    using Received = std::variant<T, Lagged, Empty, Closed>;

    explicit Broadcast(std::size_t capacity) : slots_(capacity) {}

    // Returns the number of receivers at the time of sending.
    std::size_t send(T value) {
        std::vector<std::function<void()>> wakers;
        std::size_t receivers;
        {
            std::lock_guard lock(mutex_);
            slots_[next_ % slots_.size()] = std::make_shared<const T>(std::move(value));
            ++next_;
            receivers = receivers_;
            wakers = wakers_snapshot();
        }
        cv_.notify_all();
        for (auto& w : wakers) w();
        return receivers;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : channel_(std::move(other.channel_)), next_(other.next_), id_(other.id_) {}
        ~Receiver() {
            if (channel_) channel_->unsubscribe(id_);
        }
        Received try_recv() { return channel_->take(next_, std::nullopt); }
        // Waits up to `timeout` for an event.
        Received recv_for(std::chrono::milliseconds timeout) { return channel_->take(next_, timeout); }
        // Called (from the sender's thread) after every send.
        void set_waker(std::function<void()> waker) { channel_->set_waker(id_, std::move(waker)); }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Broadcast> channel, std::uint64_t next, std::uint64_t id)
            : channel_(std::move(channel)), next_(next), id_(id) {}
        std::shared_ptr<Broadcast> channel_;
        std::uint64_t next_;
        std::uint64_t id_;
    };

    static Receiver subscribe(const std::shared_ptr<Broadcast>& channel) {
        std::lock_guard lock(channel->mutex_);
        ++channel->receivers_;
        const std::uint64_t id = ++channel->last_id_;
        return Receiver(channel, channel->next_, id);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

private:
    Received take(std::uint64_t& next, std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock lock(mutex_);
        if (timeout) {
            cv_.wait_for(lock, *timeout, [&] { return next < next_ || closed_; });
        }
        if (next_ - next > slots_.size()) {
            const std::uint64_t oldest = next_ - slots_.size();
            const std::uint64_t missed = oldest - next;
            next = oldest;
            return Lagged{missed};
        }
        if (next < next_) {
            auto value = slots_[next % slots_.size()];
            ++next;
            return *value;
        }
        if (closed_) return Closed{};
        return Empty{};
    }

    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        --receivers_;
        std::erase_if(wakers_, [&](const auto& w) { return w.first == id; });
    }

    void set_waker(std::uint64_t id, std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        std::erase_if(wakers_, [&](const auto& w) { return w.first == id; });
        wakers_.emplace_back(id, std::move(waker));
    }

    std::vector<std::function<void()>> wakers_snapshot() const {
        std::vector<std::function<void()>> out;
        out.reserve(wakers_.size());
        for (const auto& [_, w] : wakers_) out.push_back(w);
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<const T>> slots_;
    std::uint64_t next_ = 0;
    std::size_t receivers_ = 0;
    std::uint64_t last_id_ = 0;
    bool closed_ = false;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};

using LiveEventChannel = Broadcast<LiveEvent>;
inline constexpr std::size_t kLiveEventCapacity = 256;

}  // namespace plivon::runtime
