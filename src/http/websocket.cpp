#include "http/websocket.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"
#include "http/websocket_session.hpp"

namespace plivon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A client that sends nothing for this long is pinged, and dropped when
// nothing comes back within the same time again.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// What the kernel may hold for one socket. The events waiting for a client
// are bounded by its feed; this bounds what sits below it, so a till that
// stopped reading is found out after a few hundred events, not megabytes.
constexpr int kSendBufferBytes = 32 * 1024;

bool header_has_token(std::string_view value, std::string_view token) {
    // A comma-separated list of tokens, compared without case.
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The writer's side of one socket: woken by the feed (through a post to the
// socket's own thread) and by the reader when it ends.
struct Pump {
    explicit Pump(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool signalled = false;
    bool reader_done = false;
    bool writing = false;

    void signal() {
        signalled = true;
        timer.cancel();
    }
};

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Reads what the client sends. Control frames are answered inside the read
// (pings get pongs; a close frame gets its reply and ends the read). Data
// messages are dropped unread; past a few of them the client is not a till.
asio::awaitable<void> read_loop(websocket::stream<tcp::socket&>& ws) {
    beast::flat_buffer buffer;
    for (int messages = 0;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.clear();
        buffer.shrink_to_fit();
        if (++messages > kWebSocketInboundMessagesMax) co_return;
    }
}

}  // namespace

Response accept_websocket(WebSocketOpen open) {
    Response response = Response::empty(101);
    response.websocket = std::make_shared<const WebSocketOpen>(std::move(open));
    return response;
}

Response websocket_upgrade_refusal(const Request& request) {
    const auto upgrade = request.headers.get("upgrade");
    const auto version = request.headers.get("sec-websocket-version");
    if (upgrade && header_has_token(*upgrade, "websocket") && version && *version != "13") {
        Response r = Response::text(426, "Unsupported WebSocket version; this server speaks version 13.");
        r.headers.set("Sec-WebSocket-Version", "13");
        return r;
    }
    if (upgrade && header_has_token(*upgrade, "websocket")) {
        return Response::text(400, "Invalid WebSocket upgrade request.");
    }
    Response r = Response::text(426, "This address takes WebSocket connections only.");
    r.headers.set("Upgrade", "websocket");
    r.headers.set("Connection", "Upgrade");
    return r;
}

bool is_websocket_upgrade(const beast::http::request<beast::http::empty_body>& head) {
    if (head.method() != beast::http::verb::get) return false;
    if (!websocket::is_upgrade(head)) return false;
    if (head[beast::http::field::sec_websocket_version] != "13") return false;
    return !head[beast::http::field::sec_websocket_key].empty();
}

asio::awaitable<void> serve_websocket(tcp::socket& socket, beast::http::request<beast::http::empty_body> head,
                                      const WebSocketOpen& open) {
    // Subscribed before the client hears it is connected.
    std::shared_ptr<WebSocketFeed> feed = open ? open() : nullptr;
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);

    websocket::stream<tcp::socket&> ws(socket);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kWebSocketInboundMessageMax);
    ws.auto_fragment(false);
    co_await ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !feed) {
        close_socket(socket);
        co_return;
    }

    const auto executor = socket.get_executor();
    auto pump = std::make_shared<Pump>(executor);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    feed->on_ready(
        [executor, posted, weak = std::weak_ptr<Pump>(pump), weak_feed = std::weak_ptr<WebSocketFeed>(feed), &socket] {
            if (posted->exchange(true)) return;
            asio::post(executor, [posted, weak, weak_feed, &socket] {
                posted->store(false);
                auto p = weak.lock();
                if (!p) return;
            // A frame stuck on its way to a client that stopped reading must
            // not keep the connection once the feed gave up on it.
                if (auto f = weak_feed.lock(); f && p->writing && f->ended()) close_socket(socket);
                p->signal();
            });
        });

    asio::co_spawn(executor, read_loop(ws), [pump](const std::exception_ptr&) {
        pump->reader_done = true;
        pump->signal();
    });

    for (;;) {
        if (pump->reader_done) break;
        std::shared_ptr<const std::string> frame;
        const auto status = feed->next(frame);
        if (status == WebSocketFeed::Status::end) break;
        if (status == WebSocketFeed::Status::frame) {
            ws.text(true);
            pump->writing = true;
            co_await ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
            pump->writing = false;
            if (ec) break;
            continue;
        }
        if (!pump->signalled) {
            pump->timer.expires_at(asio::steady_timer::time_point::max());
            co_await pump->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        pump->signalled = false;
    }

    // Dropped without a closing frame; the reader's pending read ends with
    // the socket, and the stream must outlive it.
    close_socket(socket);
    while (!pump->reader_done) {
        pump->timer.expires_at(asio::steady_timer::time_point::max());
        co_await pump->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace plivon::http
