#include "http/server.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log_targets.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"

namespace plivon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = log::target::kServer;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kSweepInterval = std::chrono::seconds(5);
// Oversized bodies up to this size are read and dropped rather than cut off.
constexpr std::uint64_t kDiscardCap = 64 * 1024 * 1024;

// CPUs this process may run on (affinity and container limits included).
std::size_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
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

}  // namespace

// One accepted connection. Only the thread of its lane touches it.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    void touch() { last_activity = std::chrono::steady_clock::now(); }
};

// One I/O thread with its own context and its own connections, so threads
// share no locks on the hot path.
struct IoLane {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::weak_ptr<Connection>> connections;  // touched on this lane's thread only
    asio::steady_timer sweeper{io};
    std::thread thread;

    void add(const std::shared_ptr<Connection>& c) {
        if (connections.size() > 64 && connections.size() % 64 == 0) {
            std::erase_if(connections, [](const auto& w) { return w.expired(); });
        }
        connections.push_back(c);
    }

    // Closes connections idle past the limit; runs every few seconds.
    void sweep() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(connections, [&](const std::weak_ptr<Connection>& w) {
            auto c = w.lock();
            if (!c) return true;
            if (now - c->last_activity > kIdleTimeout) {
                boost::system::error_code ignored;
                c->socket.close(ignored);
                return true;
            }
            return false;
        });
        sweeper.expires_after(kSweepInterval);
        sweeper.async_wait([this](boost::system::error_code ec) {
            if (!ec) sweep();
        });
    }

    void close_all() {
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

asio::awaitable<void> run_session(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                  asio::thread_pool& blocking) {
    tcp::socket* stream = &conn->socket;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::string remote;
    {
        boost::system::error_code ep_ec;
        auto ep = stream->remote_endpoint(ep_ec);
        if (!ep_ec) remote = ep.address().to_string();
    }
    for (;;) {
        http::request_parser<http::empty_body> head_parser;
        head_parser.header_limit(kHeaderLimit);
        head_parser.body_limit(boost::none);
        conn->touch();
        co_await http::async_read_header(*stream, buffer, head_parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == http::error::header_limit) {
                http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
                res.set(http::field::access_control_allow_origin, "*");
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
            } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                       ec != asio::error::eof && 
                       ec != asio::error::connection_reset) {
                http::response<http::string_body> res{http::status::bad_request, 11};
                res.set(http::field::content_type, kContentTypeText);
                res.body() = "Invalid request: " + ec.message();
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
            }
            break;
        }
        const auto& head = head_parser.get();
        Request request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        split_target(request.target, request.path, request.query);
        for (const auto& field : head) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.remote_address = remote;

        const Router::Plan plan = router->plan(request);
        bool close_after = !head_parser.keep_alive();
        if (!head_parser.is_done()) {
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                co_await http::async_write(*stream, cont, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
            const auto declared = head_parser.content_length();
            if (declared && *declared > plan.body_limit) {
                // Too large: read and drop it, so the client gets its answer
                // and the connection stays usable; past the cap, hang up.
                request.body_too_large = true;
                if (*declared > kDiscardCap) {
                    close_after = true;
                } else {
                    http::request_parser<http::buffer_body> discard{std::move(head_parser)};
                    char sink[16384];
                    while (!discard.is_done()) {
                        discard.get().body().data = sink;
                        discard.get().body().size = sizeof sink;
                        co_await http::async_read(*stream, buffer, discard, asio::redirect_error(asio::use_awaitable, ec));
                        if (ec == http::error::need_buffer) ec = {};
                        if (ec) break;
                    }
                    if (ec) break;
                }
            } else {
                http::request_parser<http::string_body> parser{std::move(head_parser)};
                if (!declared) parser.body_limit(plan.body_limit);
                co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::body_limit) {
                    request.body_too_large = true;
                    close_after = true;
                } else if (ec) {
                    if (ec == asio::error::eof || ec == http::error::partial_message ||
                        ec == asio::error::operation_aborted)
                        break;
                    http::response<http::string_body> res{http::status::bad_request, 11};
                    res.set(http::field::content_type, kContentTypeText);
                    res.set(http::field::access_control_allow_origin, "*");
                    res.body() = "Failed to buffer the request body: " + ec.message();
                    res.keep_alive(false);
                    res.prepare_payload();
                    co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
                    break;
                } else {
                    request.body = std::move(parser.get().body());
                }
            }
        }

        Response response;
        if (plan.blocking) {
            response = co_await asio::co_spawn(
                blocking,
                [&]() -> asio::awaitable<Response> { co_return router->handle(request, plan); },
                asio::use_awaitable);
        } else {
            response = router->handle(request, plan);
        }
        close_after = close_after || response.close;

        const bool head_request = request.method == "HEAD";
        http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
        for (const auto& [name, value] : response.headers.fields()) res.insert(name, value);
        const std::size_t body_size = response.body.size();
        if (!head_request) res.body() = std::move(response.body);
        res.keep_alive(!close_after);
        if (head_request) {
            res.content_length(body_size);
        } else if (response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200)) {
            // No body and no length on these.
        } else {
            res.prepare_payload();
        }
        conn->touch();
        if (head_request) {
            http::response_serializer<http::string_body> sr{res};
            sr.split(true);
            co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec || close_after) break;
    }
    boost::system::error_code ignored;
    stream->shutdown(tcp::socket::shutdown_send, ignored);
    stream->close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  asio::thread_pool& blocking, std::vector<std::unique_ptr<IoLane>>& lanes) {
    std::size_t next = 0;
    for (;;) {
        IoLane& lane = *lanes[next++ % lanes.size()];
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(lane.io.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            log::warn(kTarget, "accept failed: {}", ec.message());
            continue;
        }
        boost::system::error_code nd;
        socket.set_option(tcp::no_delay(true), nd);
        auto conn = std::make_shared<Connection>(std::move(socket));
        asio::post(lane.io, [&lane, conn, router, &blocking] {
            lane.add(conn);
            asio::co_spawn(lane.io, run_session(conn, router, blocking), [](std::exception_ptr e) {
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
    : router_(std::move(router)), options_(options), blocking_(options.blocking_threads ? options.blocking_threads : 1) {
    const std::size_t n = options_.io_threads ? options_.io_threads : std::max<std::size_t>(2, usable_cpus());
    for (std::size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<IoLane>());
}

HttpServer::~HttpServer() { stop(); }

asio::io_context& HttpServer::io_context() { return lanes_.front()->io; }

void HttpServer::serve(tcp::acceptor acceptor) {
    port_ = acceptor.local_endpoint().port();
    acceptor_ = std::make_shared<tcp::acceptor>(std::move(acceptor));
    asio::co_spawn(
        lanes_.front()->io,
        [this, a = acceptor_]() -> asio::awaitable<void> { co_await accept_loop(*a, router_, blocking_, lanes_); },
        [](std::exception_ptr e) {
            if (e) base::panic_hook(base::describe_panic(e, "http accept loop"));
        });
    for (auto& lane : lanes_) {
        IoLane* l = lane.get();
        asio::post(l->io, [l] { l->sweep(); });
        l->thread = std::thread([l] { base::run_guarded("http io thread", [l] { l->io.run(); }); });
    }
}

void HttpServer::stop() {
    if (stopped_.exchange(true)) return;
    if (acceptor_) {
        asio::post(lanes_.front()->io, [a = acceptor_] {
            boost::system::error_code ignored;
            a->close(ignored);
        });
    }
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
