#include "areas/local_link/routes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/layers.hpp"
#include "access/member_standing.hpp"
#include "access/route_table.hpp"
#include "access/tokens.hpp"
#include "areas/local_link/store.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "http/message.hpp"
#include "http/query_reader.hpp"
#include "http/websocket.hpp"
#include "json/writer.hpp"
#include "platform/mdns.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "runtime/live_feed.hpp"
#include "runtime/live_revocation.hpp"

namespace plivon::local_link {
namespace {

constexpr std::string_view kTarget = log::target::kLiveSocket;
// Where tills reach the API; what the address record tells them.
constexpr int kLocalApiPort = 9388;

// A till's subscription as the transport pulls it. A till that fell a whole
// queue behind is told to reload (the feed folds its queue) and keeps its
// socket; the socket ends when such a till stopped reading too (1013), when
// its staff member is no longer let in
// (1008), and when its token runs out as the handshake counts it (exp plus
// the same leeway), so a socket never outlives what opened it.
class SubscriptionFeed final : public http::WebSocketFeed {
public:
    SubscriptionFeed(std::shared_ptr<runtime::LiveSubscription> subscription, std::string who,
                     std::optional<std::chrono::steady_clock::time_point> expires)
        : subscription_(std::move(subscription)), who_(std::move(who)), expires_(expires) {}

    ~SubscriptionFeed() override {
        if (const auto folds = subscription_->folds(); folds > 1) {
            log::info(kTarget, "ws: the live-updates socket of {} was told to reload {} times", log::untrusted(who_),
                      folds);
        }
    }
    SubscriptionFeed(const SubscriptionFeed&) = delete;
    SubscriptionFeed& operator=(const SubscriptionFeed&) = delete;

    // Kept while the socket is open, so a sweep of the staff who are no
    // longer let in finds it.
    void keep(runtime::LiveListenerEntry entry) { entry_ = std::move(entry); }

    // Any thread: the socket ends (1008) at its next turn.
    void revoke() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            revoked_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }

    Status next(std::shared_ptr<const std::string>& frame) override {
        if (is_revoked()) {
            if (!end_) {
                end_ = http::WebSocketClose{kCloseNotAllowed, "staff member is not active"};
                log::info(kTarget, "ws: ended the live-updates socket of {}: the staff member is not active",
                          log::untrusted(who_));
            }
            return Status::end;
        }
        switch (subscription_->next(frame)) {
            case runtime::LiveSubscription::Status::frame: note_folds(); return Status::frame;
            case runtime::LiveSubscription::Status::empty: return Status::empty;
            case runtime::LiveSubscription::Status::behind: fell_behind(); return Status::end;
            case runtime::LiveSubscription::Status::closed: return Status::end;
        }
        return Status::end;
    }

    bool ended() const override { return is_revoked() || subscription_->finished(); }

    std::uint64_t reloads() const override { return subscription_->folds(); }

    void stalled() override {
        subscription_->give_up();
        fell_behind();
    }

    void on_ready(std::function<void()> wake) override {
        {
            std::lock_guard lock(mutex_);
            wake_ = wake;
        }
        subscription_->on_ready(wake);
        // Revoked before the transport was listening.
        if (is_revoked()) wake();
    }

    std::optional<http::WebSocketClose> end_reason() const override { return end_; }

    std::optional<http::WebSocketDeadline> deadline() const override {
        if (!expires_) return std::nullopt;
        return http::WebSocketDeadline{*expires_, http::WebSocketClose{kCloseNotAllowed, "token expired"}};
    }

    void dropped(Drop why, const http::WebSocketClose& close) override {
        if (why == Drop::too_many_messages) {
            log::info(kTarget, "ws: dropped the live-updates socket of {}: it sent more than {} messages",
                      log::untrusted(who_), http::kWebSocketInboundMessagesMax);
        } else {
            log::info(kTarget, "ws: ended the live-updates socket of {}: {}", log::untrusted(who_), close.reason);
        }
    }

private:
    static constexpr std::uint16_t kCloseNotAllowed = 1008;
    static constexpr std::uint16_t kCloseFellBehind = 1013;

    std::shared_ptr<runtime::LiveSubscription> subscription_;
    std::string who_;
    std::optional<std::chrono::steady_clock::time_point> expires_;
    runtime::LiveListenerEntry entry_;
    mutable std::mutex mutex_;
    std::function<void()> wake_;
    bool revoked_ = false;
    // On the transport's thread only.
    std::optional<http::WebSocketClose> end_;
    std::uint64_t folds_seen_ = 0;

    void fell_behind() {
        if (end_) return;
        end_ = http::WebSocketClose{kCloseFellBehind, "fell behind"};
        log::info(kTarget, "ws: dropped the live-updates socket of {}: it fell {} events behind and stopped reading",
                  log::untrusted(who_), runtime::kLiveEventCapacity);
    }

    // The first time a till is told to reload is logged; a burst may tell
    // it many times, which is counted when its socket ends.
    void note_folds() {
        const std::uint64_t folds = subscription_->folds();
        if (folds == folds_seen_) return;
        if (folds_seen_ == 0) {
            log::info(kTarget, "ws: the live-updates socket of {} fell {} events behind: told to reload",
                      log::untrusted(who_), runtime::kLiveEventCapacity);
        }
        folds_seen_ = folds;
    }

    bool is_revoked() const {
        std::lock_guard lock(mutex_);
        return revoked_;
    }
};

// When a socket of a token with this expiry must end: when a handshake with
// the token would be refused, measured on the state's clock.
std::chrono::steady_clock::time_point socket_expiry(const runtime::AppState& state, std::int64_t exp) {
    const auto ends = std::chrono::system_clock::time_point(std::chrono::seconds(exp + access::kTokenLeewaySeconds));
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ends - state.clock.now());
    return std::chrono::steady_clock::now() + std::max(left, std::chrono::steady_clock::duration::zero());
}

}  // namespace

http::Response ws_handler(const runtime::AppStatePtr& state, http::Request& request) {
    const auto query = http::query_to_map(request.query);
    if (!request.websocket_upgrade) return http::websocket_upgrade_refusal(request);
    const auto token = query.find("token");
    if (token == query.end()) return http::Response::empty(401);
    auto claims = access::check_query_token(*state, token->second);
    if (!claims) {
        log::error(kTarget, "ws_handler: Token decoding failed: {}", log::untrusted(claims.error()));
        return http::Response::empty(401);
    }
    log::info(kTarget, "ws_handler: Token successfully validated for user: {}", log::untrusted(claims->sub));
    runtime::LiveAudience audience{claims->business_id, claims->outlet_id};
    const auto expires = socket_expiry(*state, claims->exp);
    return http::accept_websocket([state, audience = std::move(audience), who = std::move(*claims), expires] {
        auto feed = std::make_shared<SubscriptionFeed>(state->live_feed->subscribe(audience), who.sub, expires);
        feed->keep(runtime::register_live_listener(*state, who.sub, [weak = std::weak_ptr<SubscriptionFeed>(feed)] {
            if (auto f = weak.lock()) f->revoke();
        }));
        // Deactivated between the token check and the registration: the
        // sweep that followed did not see this socket.
        if (access::member_standing(*state, who) != access::MemberStanding::let_in) feed->revoke();
        return feed;
    });
}

http::Response server_qr(const runtime::AppStatePtr& state, const http::Request& request) {
    const std::string address = platform::lan_address().value_or("127.0.0.1");
    std::optional<std::string> name;
    if (request.caller && request.caller->outlet_id && state->pool) {
        name = outlet_name(*state->pool, *request.caller->outlet_id);
    }
    nlohmann::ordered_json reply;
    // The port this request came in on is the one the server listens on
    // (PLIVON_LISTEN may have moved it).
    const int port = request.local_port != 0 ? request.local_port : kLocalApiPort;
    reply["url"] = "http://" + address + ":" + std::to_string(port);
    reply["outlet_name"] = name.value_or("Plivon POS");
    std::string body;
    json::write_value(body, reply);
    return http::Response::json(200, std::move(body));
}

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    const auto handler = [state](http::Request& request) { return ws_handler(state, request); };
    binder.bind("GET", "/sync/ws", handler);
    binder.bind("GET", "/ws", handler);
    binder.bind("GET", "/server/qr", [state](http::Request& request) { return server_qr(state, request); });
}

}  // namespace plivon::local_link
