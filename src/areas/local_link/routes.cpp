#include "areas/local_link/routes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/layers.hpp"
#include "access/route_table.hpp"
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

namespace plivon::local_link {
namespace {

constexpr std::string_view kTarget = log::target::kLiveSocket;
// Where tills reach the API; what the address record tells them.
constexpr int kLocalApiPort = 9388;

// A till's subscription as the transport pulls it.
class SubscriptionFeed final : public http::WebSocketFeed {
public:
    SubscriptionFeed(std::shared_ptr<runtime::LiveSubscription> subscription, std::string who)
        : subscription_(std::move(subscription)), who_(std::move(who)) {}

    Status next(std::shared_ptr<const std::string>& frame) override {
        switch (subscription_->next(frame)) {
            case runtime::LiveSubscription::Status::frame: return Status::frame;
            case runtime::LiveSubscription::Status::empty: return Status::empty;
            case runtime::LiveSubscription::Status::behind:
                if (!reported_) {
                    reported_ = true;
                    log::info(kTarget, "ws: dropped the live-updates socket of {}: it fell {} events behind",
                              log::untrusted(who_), runtime::kLiveEventCapacity);
                }
                return Status::end;
            case runtime::LiveSubscription::Status::closed: return Status::end;
        }
        return Status::end;
    }

    bool ended() const override { return subscription_->finished(); }

    void on_ready(std::function<void()> wake) override { subscription_->on_ready(std::move(wake)); }

private:
    std::shared_ptr<runtime::LiveSubscription> subscription_;
    std::string who_;
    bool reported_ = false;
};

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
    std::string who = claims->sub;
    return http::accept_websocket([feed = state->live_feed, audience = std::move(audience), who = std::move(who)] {
        return std::make_shared<SubscriptionFeed>(feed->subscribe(audience), who);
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
