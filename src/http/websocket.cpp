#include "http/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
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
#include <deque>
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

// What a socket's write buffer keeps between writes.
constexpr std::size_t kKeptBufferBytes = std::size_t{16} * 1024;

std::atomic<std::uint64_t> g_frames_sent{0};
std::atomic<std::uint64_t> g_writes{0};

using Clock = std::chrono::steady_clock;

// Everything that goes out on one socket, in the order it was put in: what
// the WebSocket layer writes itself (the handshake reply, pongs, pings, the
// close frames), each put in whole, and the data frames the writer puts in
// between them. All that waits goes out in one write, so frames that wait
// together cost one write, and since every piece is put in whole no two
// frames ever interleave. A write of the WebSocket layer completes once its
// bytes went out, as on the bare socket, so a client that stops reading
// holds the layer up as it would without this queue.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
public:
    using Done = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    explicit OutQueue(tcp::socket& socket) : socket_(socket) {}

    tcp::socket& socket() { return socket_; }

    // Bytes to send after what was put in before; `done` (if any) runs
    // once they went out, with `reported` as the count.
    template <typename Buffers>
    void put(const Buffers& buffers, std::size_t reported, Done done) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            pending_.append(static_cast<const char*>(piece.data()), piece.size());
        }
        appended_ += asio::buffer_size(buffers);
        wait(reported, std::move(done));
    }

    // One unfragmented, unmasked text frame (a server's frames are never
    // masked).
    void put_text_frame(std::string_view payload) {
        unsigned char head[10];
        std::size_t n = 0;
        head[n++] = 0x81;  // FIN, text
        const std::uint64_t size = payload.size();
        if (size < 126) {
            head[n++] = static_cast<unsigned char>(size);
        } else if (size <= 0xFFFF) {
            head[n++] = 126;
            head[n++] = static_cast<unsigned char>(size >> 8);
            head[n++] = static_cast<unsigned char>(size);
        } else {
            head[n++] = 127;
            for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(size >> shift);
        }
        pending_.append(reinterpret_cast<const char*>(head), n);
        pending_.append(payload);
        appended_ += n + payload.size();
        g_frames_sent.fetch_add(1, std::memory_order_relaxed);
    }

    // Runs `done` once everything put in so far went out (or could not).
    void wait(std::size_t reported, Done done) {
        if (!done) return;
        if (failed_) {
            asio::post(socket_.get_executor(), asio::append(std::move(done), failed_, std::size_t{0}));
            return;
        }
        waiters_.push_back(Waiter{appended_, reported, std::move(done)});
        start();
    }

    // Starts writing what was put in, if no write is on its way.
    void send() { start(); }

    // Bytes put in that have not gone out yet.
    std::size_t waiting() const { return static_cast<std::size_t>(appended_ - written_); }
    bool writing() const { return writing_; }
    // How long the bytes on their way have waited with none of them going
    // out (zero when none wait).
    Clock::duration stuck_for(Clock::time_point now) const { return writing_ ? now - progress_ : Clock::duration{}; }

private:
    struct Waiter {
        std::uint64_t mark;  // done once written_ reaches it
        std::size_t reported;
        Done done;
    };

    void start() {
        if (writing_ || pending_.empty() || failed_) return;
        writing_ = true;
        progress_ = Clock::now();
        sending_.swap(pending_);
        pending_.clear();
        sent_ = 0;
        write_some();
    }

    void write_some() {
        socket_.async_write_some(asio::buffer(sending_.data() + sent_, sending_.size() - sent_),
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                     self->written(ec, n);
                                 });
    }

    void written(const boost::system::error_code& ec, std::size_t n) {
        std::vector<Waiter> ready;
        if (ec) {
            failed_ = ec;
            writing_ = false;
            std::string().swap(sending_);
            std::string().swap(pending_);
            for (auto& w : waiters_) ready.push_back(std::move(w));
            waiters_.clear();
        } else {
            sent_ += n;
            written_ += n;
            if (n > 0) progress_ = Clock::now();
            while (!waiters_.empty() && waiters_.front().mark <= written_) {
                ready.push_back(std::move(waiters_.front()));
                waiters_.pop_front();
            }
            if (sent_ < sending_.size()) {
                write_some();
            } else {
                writing_ = false;
                // A burst's buffer is not kept for the few small frames of
                // an ordinary moment (a thousand tills would hold 64 KiB
                // each).
                if (sending_.capacity() > kKeptBufferBytes) std::string().swap(sending_);
                start();
            }
        }
        // Run last: a completion may put in more at once.
        for (auto& w : ready) std::move(w.done)(ec, ec ? std::size_t{0} : w.reported);
    }

    tcp::socket& socket_;
    std::string pending_;  // put in, not yet being written
    std::string sending_;  // being written
    std::size_t sent_ = 0;
    std::uint64_t appended_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;
    Clock::time_point progress_{};
    boost::system::error_code failed_;
    std::deque<Waiter> waiters_;
};

// The socket as the WebSocket layer sees it: reads go to the socket, writes
// through its OutQueue.
class QueuedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit QueuedSocket(std::shared_ptr<OutQueue> out) : out_(std::move(out)) {}

    executor_type get_executor() noexcept { return out_->socket().get_executor(); }
    tcp::socket& next_layer() noexcept { return out_->socket(); }
    const tcp::socket& next_layer() const noexcept { return out_->socket(); }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return out_->socket().async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [out = out_](auto handler, const ConstBuffers& b) {
                out->put(b, asio::buffer_size(b), OutQueue::Done(std::move(handler)));
            },
            token, buffers);
    }

private:
    std::shared_ptr<OutQueue> out_;
};

// Completes once all that was put into `out` so far went out (or could not).
template <typename Token>
auto async_drain(const std::shared_ptr<OutQueue>& out, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [out](auto handler) { out->wait(0, OutQueue::Done(std::move(handler))); }, token);
}

// The closing handshake's end on the socket itself (found by the WebSocket
// layer through argument lookup).
[[maybe_unused]] void teardown(beast::role_type role, QueuedSocket& socket, boost::system::error_code& ec) {
    websocket::teardown(role, socket.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, QueuedSocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The writer's side of one socket: woken by the feed (through a post to the
// socket's own thread) and by the reader when it ends.
struct Pump {
    Pump(const asio::any_io_executor& executor, std::shared_ptr<OutQueue> queue)
        : timer(executor), deadline(executor), cutoff(executor), stall(executor), out(std::move(queue)) {}
    asio::steady_timer timer;
    asio::steady_timer deadline;
    asio::steady_timer cutoff;
    asio::steady_timer stall;
    std::shared_ptr<OutQueue> out;
    bool signalled = false;
    bool reader_done = false;
    bool writing = false;
    bool cutoff_armed = false;
    bool stall_armed = false;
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

    // A client that fell behind is told to reload, and keeps its socket
    // while it reads. One that has taken none of the bytes on their way to
    // it for the stall limit since it was first told stopped reading: the
    // feed is told, and may end the socket. Looked at when the feed folds,
    // when any write starts after the first reload (a reload already handed
    // to the kernel proves nothing: the client may never read it, and no
    // further fold need come), and again when the limit would be reached.
    static void watch_stall(const std::shared_ptr<Pump>& pump, const std::shared_ptr<WebSocketFeed>& feed,
                            tcp::socket& socket) {
        if (pump->finished || !pump->out->writing() || feed->reloads() == 0) return;
        const auto stuck = pump->out->stuck_for(Clock::now());
        if (stuck >= kWebSocketStallLimit) {
            feed->stalled();
            if (feed->ended()) cut_off_stuck_write(pump, socket);
            pump->signal();
            return;
        }
        if (pump->stall_armed) return;
        pump->stall_armed = true;
        pump->stall.expires_after(kWebSocketStallLimit - stuck);
        pump->stall.async_wait([pump, weak_feed = std::weak_ptr<WebSocketFeed>(feed),
                                &socket](const boost::system::error_code& wait_error) {
            pump->stall_armed = false;
            if (wait_error || pump->finished) return;
            if (auto f = weak_feed.lock()) watch_stall(pump, f, socket);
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
asio::awaitable<void> read_loop(websocket::stream<QueuedSocket>& ws, std::shared_ptr<Pump> pump,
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

WebSocketWriteCounts websocket_write_counts() {
    return WebSocketWriteCounts{g_frames_sent.load(std::memory_order_relaxed),
                                g_writes.load(std::memory_order_relaxed)};
}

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

    auto out = std::make_shared<OutQueue>(socket);
    websocket::stream<QueuedSocket> ws(out);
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
    auto pump = std::make_shared<Pump>(executor, out);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    feed->on_ready([executor, &woken = WokenSockets::of(executor), posted, weak = std::weak_ptr<Pump>(pump),
                    weak_feed = std::weak_ptr<WebSocketFeed>(feed), &socket] {
        if (posted->exchange(true)) return;
        woken.wake(executor, [posted, weak, weak_feed, &socket] {
            posted->store(false);
            auto p = weak.lock();
            if (!p) return;
            if (auto f = weak_feed.lock()) {
                if (f->ended()) {
                    Pump::cut_off_stuck_write(p, socket);
                } else {
                    Pump::watch_stall(p, f, socket);
                }
            }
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
        // What waits goes out together, up to a batch. Nothing after the
        // WebSocket layer sent or answered a close frame.
        bool ending = false;
        std::size_t frames = 0;
        while (ws.is_open() && out->waiting() < kWebSocketBatchBytes) {
            std::shared_ptr<const std::string> frame;
            const auto status = feed->next(frame);
            if (status == WebSocketFeed::Status::end) {
                close = feed->end_reason();
                ending = true;
                break;
            }
            if (status == WebSocketFeed::Status::empty) break;
            out->put_text_frame(*frame);
            ++frames;
        }
        if (frames > 0) {
            g_writes.fetch_add(1, std::memory_order_relaxed);
            pump->writing = true;
            out->send();
            Pump::watch_stall(pump, feed, socket);
            co_await async_drain(out, asio::redirect_error(asio::use_awaitable, ec));
            pump->writing = false;
            if (ec) break;
        }
        if (ending) break;
        if (frames > 0) continue;
        if (!pump->signalled) {
            pump->timer.expires_at(asio::steady_timer::time_point::max());
            co_await pump->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        pump->signalled = false;
    }

    pump->deadline.cancel();
    pump->cutoff.cancel();
    pump->stall.cancel();
    if (close && ws.is_open() && socket.is_open()) {
        timeouts.handshake_timeout = kCloseTimeout;
        ws.set_option(timeouts);
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    // The reader's pending read ends with the socket, and the stream must
    // outlive it.
    close_socket(socket);
    // A write still on its way ends with the socket, and must end before it.
    if (out->writing()) co_await async_drain(out, asio::redirect_error(asio::use_awaitable, ec));
    while (!pump->reader_done) {
        pump->timer.expires_at(asio::steady_timer::time_point::max());
        co_await pump->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pump->finished = true;
}

}  // namespace plivon::http
