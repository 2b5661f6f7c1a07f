#include "http/server.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/panic.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"
#include "http/websocket_session.hpp"

namespace plivon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerTarget = log::target::kServer;
constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;
// What one connection may hold unparsed. The header limit applies to the
// head; this bound also covers chunk lines and the trailer of a chunked body,
// which the parser would otherwise buffer without end (and a single trailer
// field of 64 KiB or more makes the fields container throw).
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
// A keep-alive connection may wait this long between requests.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// A request head must arrive whole within this time, counted from the
// connection's start or from the first byte after a keep-alive pause. Each
// byte does not restart it, so a head cannot be trickled in for hours.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// A body must arrive at an average of at least kMinBodyRate bytes a second
// after a grace of kBodyGrace: it may take kBodyGrace plus the time its bytes
// so far take at that rate. 16 KiB/s is far below what the slowest till on a
// poor wireless network sends, and makes a body held open cost its sender.
constexpr auto kBodyGrace = std::chrono::seconds(10);
constexpr std::uint64_t kMinBodyRate = std::uint64_t{16} * 1024;
// How often each I/O thread checks its connections against these limits.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Oversized bodies up to this size are read and dropped rather than cut off.
constexpr std::uint64_t kDiscardCap = std::uint64_t{64} * 1024 * 1024;
// How long and how much a closing connection still reads and drops.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerCap = std::size_t{1024} * 1024;
// Accept failures (out of descriptors, most often) are retried after a pause
// that doubles up to the maximum, and reported once per interval.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
constexpr auto kRepeatReportInterval = std::chrono::seconds(10);
// Each connection's send buffer, instead of the kernel's tuning (up to
// tcp_wmem's 4 MiB): what one write to a socket takes in is bounded by it,
// and the I/O thread goes round its connections one write each. Tuned, a
// connection whose client opened a wide window took a whole 3 MB menu in one
// turn while one whose window had stayed narrow got a few tens of KiB a turn,
// so with 256 tills asking at once some replies took thirty turns and
// seconds; and 256 buffers of 4 MiB put the machine's TCP memory under
// pressure. The kernel doubles the figure for its own accounting; 512 KiB
// in flight still fills a gigabit link at a few milliseconds' round trip.
constexpr int kSendBufferBytes = 256 * 1024;
// Descriptors kept free for the database, log and outgoing connections when
// the connection cap is derived from the descriptor limit.
constexpr std::size_t kReservedDescriptorsMin = 64;
constexpr std::size_t kConnectionCapFloor = 16;

// CPUs this process may run on (affinity and container limits included).
std::size_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// The blocking pool's threads are started by the pool itself: each takes
// its name with the first handler it runs, so that they can be told apart
// from the I/O threads in a profile or in top.
void name_blocking_thread() {
    thread_local bool named = false;
    if (named) return;
    named = true;
    (void)pthread_setname_np(pthread_self(), "plivon-blocking");
}

std::string os_error_text(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

void split_target(std::string_view target, std::string& path, std::string& query) {
    // Absolute form: drop scheme and authority.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        const auto scheme_end = target.find("://") + 3;
        const auto slash = target.find('/', scheme_end);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    if (path.empty()) path = "/";
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// The cap that leaves room below the descriptor limit: what is open now plus
// an eighth of the limit (at least kReservedDescriptorsMin) stays free.
std::size_t derived_connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserved = open_descriptors() + std::max(kReservedDescriptorsMin, soft / 8);
    return soft > reserved + kConnectionCapFloor ? soft - reserved : kConnectionCapFloor;
}

// A failure that can repeat in a tight loop: logged at once, then at most
// once per interval with the number of repeats in between.
class RepeatedWarning {
public:
    void report(const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        if (reported_ && now - last_ < kRepeatReportInterval) {
            ++suppressed_;
            return;
        }
        if (suppressed_ > 0) {
            log::warn(kServerTarget, "{} ({} more times in the last {} s)", what, suppressed_,
                      std::chrono::duration_cast<std::chrono::seconds>(now - last_).count());
        } else {
            log::warn(kServerTarget, "{}", what);
        }
        reported_ = true;
        last_ = now;
        suppressed_ = 0;
    }
    // The failure stopped: says so, with how often it went unreported.
    void clear(std::string_view recovered) {
        if (!reported_) return;
        if (suppressed_ > 0) log::info(kServerTarget, "{} ({} more since the last report)", recovered, suppressed_);
        reported_ = false;
        suppressed_ = 0;
    }

private:
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t suppressed_ = 0;
};

}  // namespace

// Open connections against the cap; shared by the acceptor and every
// connection, which gives its place back when it is destroyed.
struct ConnectionGauge {
    std::atomic<std::size_t> open{0};
    // Connections chosen to be closed to make room, not yet gone.
    std::atomic<std::size_t> closing{0};
    std::size_t cap = 0;
    // Places below the cap kept for loopback clients (the till on this
    // machine, the admin page): other clients are refused once fewer are free
    // and nothing can be closed for them.
    std::size_t reserve = 0;
};

// Where a connection is in its request. The acceptor reads it from its own
// thread to choose what to close when the cap is near: a connection still
// sending its head goes first, an idle keep-alive connection next; one that
// has sent a whole head is never chosen. An upgraded connection (a WebSocket)
// keeps its own time and is never chosen either.
enum class Phase : std::uint8_t { head, idle, body, busy, upgraded };

// One accepted connection. Only the thread of its lane touches it, except for
// the atomics, which the acceptor reads.
struct Connection {
    using Clock = std::chrono::steady_clock;
    Connection(tcp::socket s, std::shared_ptr<ConnectionGauge> g) : socket(std::move(s)), gauge(std::move(g)) {}
    ~Connection() {
        if (chosen_to_close.load(std::memory_order_relaxed)) gauge->closing.fetch_sub(1, std::memory_order_relaxed);
        gauge->open.fetch_sub(1, std::memory_order_relaxed);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket socket;
    std::shared_ptr<ConnectionGauge> gauge;
    Clock::time_point last_activity = Clock::now();
    // Body bytes read so far in the body phase.
    std::uint64_t body_received = 0;
    std::atomic<Phase> phase{Phase::head};
    std::atomic<Clock::rep> phase_since{Clock::now().time_since_epoch().count()};
    std::atomic<bool> chosen_to_close{false};

    void touch() { last_activity = Clock::now(); }
    void enter(Phase p) {
        const auto now = Clock::now();
        last_activity = now;
        if (p == Phase::body) body_received = 0;
        phase_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        phase.store(p, std::memory_order_relaxed);
    }
    Clock::time_point since() const {
        return Clock::time_point(Clock::duration(phase_since.load(std::memory_order_relaxed)));
    }
    // Past its head deadline, below the body rate, or idle too long.
    bool overdue(Clock::time_point now) const {
        switch (phase.load(std::memory_order_relaxed)) {
            case Phase::head: return now - since() > kHeadDeadline;
            case Phase::body: {
                const auto allowed = kBodyGrace + std::chrono::milliseconds(body_received * 1000 / kMinBodyRate);
                return now - since() > allowed;
            }
            case Phase::upgraded: return false;
            case Phase::idle:
            case Phase::busy: break;
        }
        return now - last_activity > kIdleTimeout;
    }
};

namespace {

// Ends a connection at once from its lane's thread; its session's pending
// read or write then fails and the session ends. `answer`, when given, is
// sent first if the socket takes it without waiting.
void close_now(Connection& c, std::string_view answer = {}) {
    boost::system::error_code ignored;
    if (!answer.empty() && c.socket.is_open()) {
        c.socket.non_blocking(true, ignored);
        asio::write(c.socket, asio::buffer(answer), ignored);
    }
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
}

constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 34\r\n\r\n"
    "The request took too long to send.";

}  // namespace

// One I/O thread with its own context and its own connections, so threads
// share no locks on the hot path.
struct IoLane {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::weak_ptr<Connection>> connections;  // touched on this lane's thread only
    asio::steady_timer sweeper{io};
    std::thread thread;
    // Set by close_all: a sweep already due when the timer was cancelled
    // must not arm it again, or the lane never runs out of work.
    bool closing = false;  // touched on this lane's thread only

    void add(const std::shared_ptr<Connection>& c) {
        if (connections.size() > 64 && connections.size() % 64 == 0) {
            std::erase_if(connections, [](const auto& w) { return w.expired(); });
        }
        connections.push_back(c);
    }

    // Closes connections past their head deadline, below the body rate or
    // idle past the limit; runs every second.
    void sweep() {
        if (closing) return;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(connections, [&](const std::weak_ptr<Connection>& w) {
            auto c = w.lock();
            if (!c) return true;
            if (c->overdue(now)) {
                const Phase p = c->phase.load(std::memory_order_relaxed);
                // A client still sending its request learns why it was cut off.
                close_now(*c, p == Phase::head || p == Phase::body ? kRequestTimeout : std::string_view{});
                return true;
            }
            return false;
        });
        sweeper.expires_after(kSweepInterval);
        sweeper.async_wait([this](boost::system::error_code ec) {
            if (!ec) sweep();
        });
    }

    // Runs the context until it is stopped. An exception that escapes a
    // handler (a parser or an allocation deep inside a connection's I/O)
    // drops the work that threw, never the thread and its other connections.
    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                log::error(kServerTarget, "a connection failed and was dropped: {}",
                           base::describe_panic(std::current_exception(), "http io thread"));
            }
        }
    }

    void close_all() {
        closing = true;
        sweeper.cancel();
        for (auto& w : connections) {
            if (auto c = w.lock()) {
                boost::system::error_code ignored;
                c->socket.shutdown(tcp::socket::shutdown_both, ignored);
                c->socket.close(ignored);
            }
        }
        connections.clear();
        work.reset();
    }
};

namespace {

// --- What a session answers by itself --------------------------------------
// A request that cannot be read whole gets one of these named answers, and
// its connection is closed after it.

// The head is over the header limit, or over what the read buffer holds.
http::response<http::string_body> head_too_large_reply() {
    http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
    res.set(http::field::access_control_allow_origin, "*");
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// The head does not read as an HTTP/1.x request.
http::response<http::string_body> bad_head_reply(const boost::system::error_code& ec) {
    http::response<http::string_body> res{http::status::bad_request, 11};
    res.set(http::field::content_type, kContentTypeText);
    res.body() = "Invalid request: " + ec.message();
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// A chunk line or trailer past the read buffer.
http::response<http::string_body> trailer_too_large_reply() {
    http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
    res.set(http::field::content_type, kContentTypeText);
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = "Request trailer fields too large";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// The body does not read (a broken chunk, say).
http::response<http::string_body> bad_body_reply(const boost::system::error_code& ec) {
    http::response<http::string_body> res{http::status::bad_request, 11};
    res.set(http::field::content_type, kContentTypeText);
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = "Failed to buffer the request body: " + ec.message();
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Ends a connection: our side is shut first, then what the client still
// sends (the rest of a refused body, say) is read and dropped for a moment,
// so closing with unread input does not reset the connection before the
// client has read our answer.
asio::awaitable<void> lingering_close(tcp::socket& stream) {
    boost::system::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        asio::steady_timer timer(stream.get_executor());
        timer.expires_after(kLingerTime);
        timer.async_wait([&stream](boost::system::error_code e) {
            if (e) return;
            boost::system::error_code ignored;
            stream.cancel(ignored);
        });
        char sink[16384];
        std::size_t drained = 0;
        while (drained < kLingerCap) {
            drained += co_await stream.async_read_some(asio::buffer(sink),
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        timer.cancel();
    }
    stream.close(ec);
}

// Past the connection cap: a short answer, sent without waiting, and the
// socket closed, so the client learns at once and the descriptor is freed.
void refuse_connection(tcp::socket& socket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nRetry-After: 1\r\nContent-Length: 37\r\n\r\n"
        "Too many open connections, try again.";
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    asio::write(socket, asio::buffer(kBusy), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// What a step of a session leaves the connection to: the next step, or its
// close (after the answer the step sent, if any).
enum class Step : std::uint8_t { next, close };

// One request on its way through a session: the parser that read its head
// (a body parser takes it over), the request, the route's plan and whether
// the connection ends after the answer.
struct Exchange {
    http::request_parser<http::empty_body> head_parser;
    Request request;
    Router::Plan plan;
    bool close_after = false;
};

// A response body held by shared pointer: a cached reply is written from
// the one copy every response of it shares.
struct SharedBody {
    using value_type = std::shared_ptr<const std::string>;
    static std::uint64_t size(const value_type& v) { return v ? v->size() : 0; }
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(boost::system::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (!body_ || body_->empty()) return boost::none;
            return {{asio::const_buffer(body_->data(), body_->size()), false}};
        }

    private:
        const value_type& body_;
    };
};

// One connection's requests, one after the other: wait for a request, read
// its head, read its body, dispatch it and write the answer. Each step says
// whether the connection goes on; any failure closes it, with the step's
// named answer when the client is still there to read one.
class Session {
public:
    Session(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router, asio::thread_pool& blocking)
        : conn_(std::move(conn)), router_(std::move(router)), blocking_(blocking), stream_(conn_->socket) {
        boost::system::error_code ec;
        const auto endpoint = stream_.remote_endpoint(ec);
        if (!ec) remote_ = endpoint.address().to_string();
        const auto local = stream_.local_endpoint(ec);
        if (!ec) local_port_ = local.port();
    }

    asio::awaitable<void> run() {
        for (bool first = true;; first = false) {
            if (!first && co_await await_next_request() == Step::close) break;
            Exchange exchange;
            if (co_await read_head(exchange) == Step::close) break;
            if (co_await read_body(exchange) == Step::close) break;
            Response response = co_await dispatch(exchange);
            if (response.websocket) {
                if (exchange.request.websocket_upgrade) {
                    // The socket is the WebSocket's from here to its end.
                    conn_->enter(Phase::upgraded);
                    co_await serve_websocket(stream_, exchange.head_parser.release(), *response.websocket);
                    co_return;
                }
                response = websocket_upgrade_refusal(exchange.request);
            }
            if (co_await write(exchange, std::move(response)) == Step::close) break;
        }
        co_await lingering_close(stream_);
    }

private:
    // Between requests a keep-alive connection may wait long; the head
    // deadline starts with the first byte of the next request.
    asio::awaitable<Step> await_next_request() {
        if (buffer_.size() == 0) {
            conn_->enter(Phase::idle);
            boost::system::error_code ec;
            const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(
                                                                       beast::read_size(buffer_, kReadBufferLimit)),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Step::close;
            buffer_.commit(n);
        }
        conn_->enter(Phase::head);
        co_return Step::next;
    }

    asio::awaitable<Step> read_head(Exchange& exchange) {
        auto& parser = exchange.head_parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        co_await http::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                co_await send(head_too_large_reply());
            } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                       ec != asio::error::eof && ec != asio::error::connection_reset) {
                // Anything but the client (or the sweep) closing the socket.
                co_await send(bad_head_reply(ec));
            }
            co_return Step::close;
        }
        // The whole head is here: from now on the connection is not a slow
        // head to be closed for room.
        conn_->enter(Phase::busy);
        const auto& head = parser.get();
        Request& request = exchange.request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        split_target(request.target, request.path, request.query);
        for (const auto& field : head) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.remote_address = remote_;
        request.local_port = local_port_;
        request.websocket_upgrade = parser.is_done() && is_websocket_upgrade(head);
        exchange.plan = router_->plan(request);
        exchange.close_after = !parser.keep_alive();
        co_return Step::next;
    }

    // Reads the body within the route's limit. A body over the limit is
    // marked on the request (the router answers it) and read and dropped, so
    // the connection stays usable, unless it is too large for that.
    asio::awaitable<Step> read_body(Exchange& exchange) {
        auto& parser = exchange.head_parser;
        if (parser.is_done()) co_return Step::next;
        const auto declared = parser.content_length();
        const bool over_limit = declared && *declared > exchange.plan.body_limit;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            if (over_limit) {
                // The client waits for our word before sending the body:
                // refuse now, read nothing, and close, since a client that
                // sends anyway would otherwise be read as the next request.
                exchange.request.body_too_large = true;
                exchange.close_after = true;
                co_return Step::next;
            }
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            boost::system::error_code ec;
            co_await http::async_write(stream_, go_on, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Step::close;
        }
        if (over_limit) co_return co_await discard_body(exchange, *declared);
        co_return co_await read_whole_body(exchange, declared.has_value());
    }

    // Too large: read and drop it, so the client gets its answer and the
    // connection stays usable; past the cap, hang up after the answer.
    asio::awaitable<Step> discard_body(Exchange& exchange, std::uint64_t declared) {
        exchange.request.body_too_large = true;
        if (declared > kDiscardCap) {
            exchange.close_after = true;
            co_return Step::next;
        }
        http::request_parser<http::buffer_body> discard{std::move(exchange.head_parser)};
        char sink[16384];
        conn_->enter(Phase::body);
        boost::system::error_code ec;
        while (!discard.is_done()) {
            discard.get().body().data = sink;
            discard.get().body().size = sizeof sink;
            conn_->body_received += co_await http::async_read(stream_, buffer_, discard,
                                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
        }
        if (ec == http::error::buffer_overflow) {
            co_await send(trailer_too_large_reply());
            co_return Step::close;
        }
        co_return ec ? Step::close : Step::next;
    }

    // Read piece by piece, so the sweep sees the body's progress against the
    // minimum rate. A body without a declared length is held to the route's
    // limit as it arrives.
    asio::awaitable<Step> read_whole_body(Exchange& exchange, bool length_declared) {
        http::request_parser<http::string_body> parser{std::move(exchange.head_parser)};
        if (!length_declared) parser.body_limit(exchange.plan.body_limit);
        parser.eager(true);
        conn_->enter(Phase::body);
        boost::system::error_code ec;
        while (!parser.is_done()) {
            conn_->body_received += co_await http::async_read_some(stream_, buffer_, parser,
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        if (ec == http::error::body_limit) {
            exchange.request.body_too_large = true;
            exchange.close_after = true;
            co_return Step::next;
        }
        if (ec == http::error::buffer_overflow) {
            co_await send(trailer_too_large_reply());
            co_return Step::close;
        }
        if (ec) {
            // The client went away (or the sweep closed the socket): no one
            // is left to read an answer.
            if (ec == asio::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream ||
                ec == asio::error::operation_aborted)
                co_return Step::close;
            co_await send(bad_body_reply(ec));
            co_return Step::close;
        }
        exchange.request.body = std::move(parser.get().body());
        co_return Step::next;
    }

    // Runs the request through the router: on this I/O thread, or on the
    // blocking pool for a route that waits on slow work (unless its quick
    // answer, tried here first, answers from memory).
    asio::awaitable<Response> dispatch(Exchange& exchange) {
        conn_->enter(Phase::busy);
        if (!exchange.plan.blocking) co_return router_->handle(exchange.request, exchange.plan);
        Router::Declined resume;
        if (exchange.plan.quick) {
            auto quick = router_->handle_quick(exchange.request, exchange.plan);
            if (auto* answer = std::get_if<Response>(&quick)) co_return std::move(*answer);
            resume = std::get<Router::Declined>(quick);
        }
        co_return co_await asio::co_spawn(
            blocking_,
            [&, resume]() -> asio::awaitable<Response> {
                name_blocking_thread();
                co_return router_->handle(exchange.request, exchange.plan, resume);
            },
            asio::use_awaitable);
    }

    asio::awaitable<Step> write(const Exchange& exchange, Response response) {
        if (response.shared_body) {
            http::response<SharedBody> res{static_cast<http::status>(response.status), 11};
            res.body() = std::move(response.shared_body);
            co_return co_await write_message(exchange, response, res);
        }
        http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
        res.body() = std::move(response.body);
        co_return co_await write_message(exchange, response, res);
    }

    template <typename Body>
    asio::awaitable<Step> write_message(const Exchange& exchange, const Response& response, http::response<Body>& res) {
        const bool close_after = exchange.close_after || response.close;
        const bool head_request = exchange.request.method == "HEAD";
        for (const auto& [name, value] : response.headers.fields()) res.insert(name, value);
        const std::uint64_t body_size = Body::size(res.body());
        res.keep_alive(!close_after);
        if (head_request) {
            res.content_length(body_size);
        } else if (response.status == 204 || response.status == 304 ||
                   (response.status >= 100 && response.status < 200)) {
            // No body and no length on these.
            res.body() = {};
        } else {
            res.prepare_payload();
        }
        conn_->touch();
        boost::system::error_code ec;
        if (head_request) {
            http::response_serializer<Body> sr{res};
            sr.split(true);
            co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return ec || close_after ? Step::close : Step::next;
    }

    // Sends one of the named failure answers; the connection closes after
    // it whether or not it was written.
    asio::awaitable<void> send(http::response<http::string_body> reply) {
        boost::system::error_code ignored;
        co_await http::async_write(stream_, reply, asio::redirect_error(asio::use_awaitable, ignored));
    }

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<const Router> router_;
    asio::thread_pool& blocking_;
    tcp::socket& stream_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::string remote_;
    std::uint16_t local_port_ = 0;
};

asio::awaitable<void> run_session(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                  asio::thread_pool& blocking) {
    Session session(std::move(conn), std::move(router), blocking);
    co_await session.run();
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

struct AcceptState {
    explicit AcceptState(tcp::acceptor a) : acceptor(std::move(a)), backoff(acceptor.get_executor()) {}
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
};

namespace {

bool from_loopback(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return false;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.is_loopback();
}

// Every connection the acceptor made, so that near the cap it can choose one
// to close. Touched on the accepting thread only.
class ConnectionRegistry {
public:
    void add(const std::shared_ptr<Connection>& c) {
        if (all_.size() >= 64 && all_.size() % 64 == 0) {
            std::erase_if(all_, [](const auto& w) { return w.expired(); });
        }
        all_.push_back(c);
    }

    // Chooses the connection that has waited longest for the rest of its
    // head, else the one idle longest between requests, and has its lane
    // close it. False when every connection is past its head.
    bool close_one_for_room(ConnectionGauge& gauge) {
        std::shared_ptr<Connection> victim;
        Phase victim_phase = Phase::busy;
        Connection::Clock::time_point victim_since{};
        std::erase_if(all_, [&](const std::weak_ptr<Connection>& w) {
            auto c = w.lock();
            if (!c) return true;
            if (c->chosen_to_close.load(std::memory_order_relaxed)) return false;
            const Phase p = c->phase.load(std::memory_order_relaxed);
            if (p != Phase::head && p != Phase::idle) return false;
            const auto since = c->since();
            const bool better = !victim || (p == Phase::head && victim_phase == Phase::idle) ||
                                (p == victim_phase && since < victim_since);
            if (better) {
                victim = std::move(c);
                victim_phase = p;
                victim_since = since;
            }
            return false;
        });
        if (!victim) return false;
        victim->chosen_to_close.store(true, std::memory_order_relaxed);
        gauge.closing.fetch_add(1, std::memory_order_relaxed);
        asio::post(victim->socket.get_executor(), [victim] {
            const Phase p = victim->phase.load(std::memory_order_relaxed);
            if (p == Phase::head || p == Phase::idle) {
                close_now(*victim);
                return;
            }
            // Its head came whole in the meantime: it keeps its place.
            victim->chosen_to_close.store(false, std::memory_order_relaxed);
            victim->gauge->closing.fetch_sub(1, std::memory_order_relaxed);
        });
        return true;
    }

private:
    std::vector<std::weak_ptr<Connection>> all_;
};

// Connections open and not already chosen to be closed.
std::size_t live_connections(const ConnectionGauge& gauge) {
    const std::size_t open = gauge.open.load(std::memory_order_relaxed);
    return open - std::min(open, gauge.closing.load(std::memory_order_relaxed));
}

// Near the cap, one slow head (or idle keep-alive connection) is closed for
// each new connection.
void make_room(ConnectionGauge& gauge, ConnectionRegistry& registry) {
    if (live_connections(gauge) >= gauge.cap - gauge.reserve) registry.close_one_for_room(gauge);
}

// Whether a new connection has a place: the last `reserve` places below the
// cap go to loopback clients only, and connections on their way out still
// hold their descriptors, within `reserve` over the cap.
bool has_place(const ConnectionGauge& gauge, bool loopback) {
    return live_connections(gauge) < (loopback ? gauge.cap : gauge.cap - gauge.reserve) &&
           gauge.open.load(std::memory_order_relaxed) < gauge.cap + gauge.reserve;
}

// How long a new connection waits for the places of connections being closed
// before it is refused, in steps.
constexpr auto kRoomWaitStep = std::chrono::milliseconds(2);
constexpr int kRoomWaitSteps = 50;

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> state, std::shared_ptr<const Router> router,
                                  asio::thread_pool& blocking, std::vector<std::unique_ptr<IoLane>>& lanes,
                                  std::shared_ptr<ConnectionGauge> gauge) {
    tcp::acceptor& acceptor = state->acceptor;
    std::size_t next = 0;
    std::chrono::milliseconds pause{0};
    RepeatedWarning accept_failures;
    RepeatedWarning over_cap;
    ConnectionRegistry registry;
    for (;;) {
        IoLane& lane = *lanes[next % lanes.size()];
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(lane.io.get_executor(),
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            accept_failures.report("accept failed: " + ec.message());
            // A connection that went away before it was taken costs nothing;
            // anything else (out of descriptors above all) repeats at once
            // if retried at once, so wait, longer each time.
            if (ec == asio::error::connection_aborted) continue;
            pause = std::clamp(pause * 2, std::chrono::milliseconds(kAcceptBackoffMin),
                               std::chrono::milliseconds(kAcceptBackoffMax));
            if (!is_resource_exhaustion(ec)) pause = std::chrono::milliseconds(kAcceptBackoffMin);
            state->backoff.expires_after(pause);
            co_await state->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
            continue;
        }
        pause = std::chrono::milliseconds(0);
        accept_failures.clear("accepting connections again");
        const bool loopback = from_loopback(socket);
        make_room(*gauge, registry);
        bool placed = has_place(*gauge, loopback);
        // Closing takes the lanes a moment; a burst of new connections waits
        // for the places it freed rather than being refused.
        for (int step = 0; !placed && gauge->closing.load(std::memory_order_relaxed) > 0 && step < kRoomWaitSteps;
             ++step) {
            state->backoff.expires_after(kRoomWaitStep);
            co_await state->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
            placed = has_place(*gauge, loopback);
        }
        if (!placed) {
            over_cap.report("connection refused: " + std::to_string(gauge->cap) + " connections open (the cap)");
            refuse_connection(socket);
            continue;
        }
        over_cap.clear("below the connection cap again");
        gauge->open.fetch_add(1, std::memory_order_relaxed);
        ++next;
        boost::system::error_code nd;
        socket.set_option(tcp::no_delay(true), nd);
        // A send buffer of a fixed size (see kSendBufferBytes).
        socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), nd);
        auto conn = std::make_shared<Connection>(std::move(socket), gauge);
        registry.add(conn);
        asio::post(lane.io, [&lane, conn, router, &blocking] {
            lane.add(conn);
            asio::co_spawn(lane.io, run_session(conn, router, blocking), [](const std::exception_ptr& e) {
                if (e) base::panic_hook(base::describe_panic(e, "http session"));
            });
        });
    }
}

}  // namespace

std::expected<tcp::acceptor, std::string> try_bind(asio::io_context& io, const std::string& address,
                                                   std::uint16_t port) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    tcp::endpoint endpoint{addr, port};
    tcp::acceptor acceptor{io};
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return acceptor;
}

HttpServer::HttpServer(std::shared_ptr<const Router> router) : HttpServer(std::move(router), Options{}) {}

HttpServer::HttpServer(std::shared_ptr<const Router> router, Options options)
    : router_(std::move(router)),
      options_(options),
      accept_lane_(std::make_unique<IoLane>()),
      gauge_(std::make_shared<ConnectionGauge>()),
      blocking_(options.blocking_threads ? options.blocking_threads : 1) {
    const std::size_t n = options_.io_threads ? options_.io_threads : std::max<std::size_t>(2, usable_cpus());
    for (std::size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<IoLane>());
}

HttpServer::~HttpServer() {
    try {
        stop();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw; nothing is left to undo
    }
}

asio::io_context& HttpServer::io_context() { return accept_lane_->io; }

std::size_t HttpServer::max_connections() const { return gauge_->cap; }

std::size_t HttpServer::open_connections() const { return gauge_->open.load(std::memory_order_relaxed); }

void HttpServer::serve(tcp::acceptor acceptor) {
    port_ = acceptor.local_endpoint().port();
    gauge_->cap = options_.max_connections ? options_.max_connections : derived_connection_cap();
    gauge_->reserve = std::min(std::clamp<std::size_t>(gauge_->cap / 16, 2, 64), gauge_->cap / 2);
    log::info(kServerTarget, "serving up to {} connections at once, the last {} for this machine's own clients",
              gauge_->cap, gauge_->reserve);
    accept_state_ = std::make_shared<AcceptState>(std::move(acceptor));
    asio::co_spawn(accept_lane_->io, accept_loop(accept_state_, router_, blocking_, lanes_, gauge_),
                   [](const std::exception_ptr& e) {
                       if (e) base::panic_hook(base::describe_panic(e, "http accept loop"));
                   });
    IoLane* accepting = accept_lane_.get();
    accepting->thread = std::thread([accepting] { accepting->run(); });
    (void)pthread_setname_np(accepting->thread.native_handle(), "plivon-accept");
    for (auto& lane : lanes_) {
        IoLane* l = lane.get();
        asio::post(l->io, [l] { l->sweep(); });
        l->thread = std::thread([l] { l->run(); });
        (void)pthread_setname_np(l->thread.native_handle(), "plivon-http-io");
    }
}

void HttpServer::stop() {
    if (stopped_.exchange(true)) return;
    IoLane* accepting = accept_lane_.get();
    if (accept_state_) {
        asio::post(accepting->io, [a = accept_state_] {
            boost::system::error_code ignored;
            a->acceptor.close(ignored);
            a->backoff.cancel();
        });
    }
    accepting->work.reset();
    if (accepting->thread.joinable()) accepting->thread.join();
    for (auto& lane : lanes_) {
        IoLane* l = lane.get();
        if (l->thread.joinable()) {
            asio::post(l->io, [l] { l->close_all(); });
        } else {
            l->close_all();
        }
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    blocking_.join();
}

}  // namespace plivon::http
