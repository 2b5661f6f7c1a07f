#include "http/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wake_burst.hpp"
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
// How long a close frame we send may take to go out and be answered, and
// how long a frame already on its way may take once the feed gave up on the
// client (a till that stopped reading is then cut off without one).
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// What the kernel may hold for one socket. The events waiting for a client
// are bounded by its feed; this bounds what sits below it, so a till that
// stopped reading is found out after a few hundred events, not megabytes.
constexpr int kSendBufferBytes = 32 * 1024;

// The sockets of one I/O thread that their feeds woke, run together: a
// publish wakes every socket of an audience at once (in one burst), and each
// I/O thread is then woken once for all of its sockets, not once per socket. They are run
// a few at a time, each turn queued behind what else the thread has to do,
// so that a request on the same thread (the very one whose event this is,
// often) waits for a few frames, not for all of them. One per I/O context
// (an execution-context service); `wake` may be called from any thread, the
// rest runs on the context's one thread.
class WokenSockets : public asio::execution_context::service {
public:
    static asio::execution_context::id id;  // NOLINT(readability-identifier-naming): the service's key, named by asio
    explicit WokenSockets(asio::execution_context& context) : asio::execution_context::service(context) {}

    static WokenSockets& of(const asio::any_io_executor& executor) {
        return asio::use_service<WokenSockets>(asio::query(executor, asio::execution::context));
    }

    // Runs `woken` on the executor's thread, with whatever else was woken
    // there before that thread got to it.
    void wake(const asio::any_io_executor& executor, std::function<void()> woken) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(woken));
            post = !posted_;
            posted_ = true;
        }
        // Within a burst of wakes (a publish reaching many sockets) the
        // thread is woken once, when the burst ends.
        if (post) {
            base::WakeBurst::at_end([this, executor] { asio::post(executor, [this, executor] { turn(executor); }); });
        }
    }

private:
    static constexpr std::size_t kSocketsPerTurn = 8;

    void turn(const asio::any_io_executor& executor) {
        if (next_ == running_.size()) {
            running_.clear();
            next_ = 0;
            std::lock_guard lock(mutex_);
            running_.swap(pending_);
            if (running_.empty()) {
                posted_ = false;
                return;
            }
        }
        const std::size_t end = std::min(running_.size(), next_ + kSocketsPerTurn);
        try {
            while (next_ < end) {
                auto woken = std::move(running_[next_++]);
                woken();
            }
        } catch (...) {
            // The socket whose wake threw is dropped by the I/O thread, as
            // its own handler would be; the others are still woken.
            asio::post(executor, [this, executor] { turn(executor); });
            throw;
        }
        // The next turn also finds out whether more came meanwhile.
        asio::post(executor, [this, executor] { turn(executor); });
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        pending_.clear();
        running_.clear();
        next_ = 0;
    }

    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::function<void()>> pending_;
    bool posted_ = false;  // a turn is queued or running
    // Touched on the context's thread only: the sockets of this turn.
    std::vector<std::function<void()>> running_;
    std::size_t next_ = 0;
};

asio::execution_context::id WokenSockets::id;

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

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The writer's side of one socket: woken by the feed (through a post to the
// socket's own thread) and by the reader when it ends.
struct Pump {
    explicit Pump(const asio::any_io_executor& executor) : timer(executor), deadline(executor), cutoff(executor) {}
    asio::steady_timer timer;
    asio::steady_timer deadline;
    asio::steady_timer cutoff;
    bool signalled = false;
    bool reader_done = false;
    bool writing = false;
    bool cutoff_armed = false;
    // Set when the socket is served no more: handlers still pending must not
    // touch it.
    bool finished = false;
    // Set when the transport itself ends the socket: the frame to send.
    std::optional<WebSocketClose> close_with;

    void signal() {
        signalled = true;
        timer.cancel();
    }

    // A frame stuck on its way to a client that stopped reading must not
    // keep the connection for long once the socket is to end: it gets
    // kCloseTimeout to go out, then the connection is cut.
    static void cut_off_stuck_write(const std::shared_ptr<Pump>& pump, tcp::socket& socket) {
        if (!pump->writing || pump->cutoff_armed) return;
        pump->cutoff_armed = true;
        pump->cutoff.expires_after(kCloseTimeout);
        pump->cutoff.async_wait([pump, &socket](const boost::system::error_code& wait_error) {
            if (!wait_error && !pump->finished && pump->writing) close_socket(socket);
        });
    }
};

// Codes RFC 6455 leaves undefined (5000 and up); the ones it reserves below
// that are refused by the WebSocket layer itself.
bool undefined_close_code(std::uint16_t code) { return code >= 5000; }

// Reads what the client sends. Control frames are answered inside the read
// (pings get pongs; a close frame gets its reply and ends the read). Data
// messages are dropped unread; past a few of them the client is not a till,
// and the writer is told to close with 1008.
asio::awaitable<void> read_loop(websocket::stream<tcp::socket&>& ws, std::shared_ptr<Pump> pump,
                                std::shared_ptr<WebSocketFeed> feed) {
    beast::flat_buffer buffer;
    for (int messages = 0;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.clear();
        buffer.shrink_to_fit();
        if (++messages > kWebSocketInboundMessagesMax) {
            if (!pump->close_with) {
                pump->close_with = WebSocketClose{kCloseTooManyMessages, "too many messages"};
                feed->dropped(WebSocketFeed::Drop::too_many_messages, *pump->close_with);
            }
            co_return;
        }
    }
}

}  // namespace

bool is_websocket_key(std::string_view key) {
    // 16 bytes are 22 base64 digits and "==". (Bits left over in the last
    // digit are not looked at, as decoders ignore them.)
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (const char c : key.substr(0, 22)) {
        if (digits.find(c) == std::string_view::npos) return false;
    }
    return true;
}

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
    const auto key = head[beast::http::field::sec_websocket_key];
    return is_websocket_key(std::string_view(key.data(), key.size()));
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
    feed->on_ready([executor, &woken = WokenSockets::of(executor), posted, weak = std::weak_ptr<Pump>(pump),
                    weak_feed = std::weak_ptr<WebSocketFeed>(feed), &socket] {
        if (posted->exchange(true)) return;
        woken.wake(executor, [posted, weak, weak_feed, &socket] {
            posted->store(false);
            auto p = weak.lock();
            if (!p) return;
            if (auto f = weak_feed.lock(); f && f->ended()) Pump::cut_off_stuck_write(p, socket);
            p->signal();
        });
    });

    // A close code no one defined is not echoed: the connection fails with
    // 1002. Started from inside the read, before it would send its echo, so
    // the echo is never written.
    ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close || !ws.is_open()) return;
        if (!undefined_close_code(ws.reason().code)) return;
        ws.async_close(websocket::close_reason(websocket::close_code::protocol_error), [](const beast::error_code&) {});
    });

    if (const auto deadline = feed->deadline()) {
        pump->deadline.expires_at(deadline->at);
        pump->deadline.async_wait([pump, weak_feed = std::weak_ptr<WebSocketFeed>(feed), close = deadline->close,
                                   &socket](const boost::system::error_code& wait_error) {
            if (wait_error || pump->finished || pump->reader_done || pump->close_with) return;
            pump->close_with = close;
            if (auto f = weak_feed.lock()) f->dropped(WebSocketFeed::Drop::deadline, close);
            Pump::cut_off_stuck_write(pump, socket);
            pump->signal();
        });
    }

    asio::co_spawn(executor, read_loop(ws, pump, feed), [pump](const std::exception_ptr&) {
        pump->reader_done = true;
        pump->signal();
    });

    std::optional<WebSocketClose> close;
    for (;;) {
        if (pump->close_with) {
            close = pump->close_with;
            break;
        }
        if (pump->reader_done) break;
        std::shared_ptr<const std::string> frame;
        const auto status = feed->next(frame);
        if (status == WebSocketFeed::Status::end) {
            close = feed->end_reason();
            break;
        }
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

    pump->deadline.cancel();
    pump->cutoff.cancel();
    if (close && ws.is_open() && socket.is_open()) {
        timeouts.handshake_timeout = kCloseTimeout;
        ws.set_option(timeouts);
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    // The reader's pending read ends with the socket, and the stream must
    // outlive it.
    close_socket(socket);
    while (!pump->reader_done) {
        pump->timer.expires_at(asio::steady_timer::time_point::max());
        co_await pump->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pump->finished = true;
}

}  // namespace plivon::http
