#include "support/fake_cloud.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>
#include <vector>

namespace plivon::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> FakeRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

FakeResponse FakeResponse::json(unsigned status, const nlohmann::json& body) {
    FakeResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    return r;
}

FakeResponse FakeResponse::text(unsigned status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

struct FakeCloud::Impl : std::enable_shared_from_this<FakeCloud::Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> handlers;
    std::vector<FakeRequest> log;
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<FakeResponse>>> scripts;

    std::vector<std::pair<std::string, std::vector<std::vector<WsStep>>>> ws_scripts;
    std::vector<std::pair<std::string, std::size_t>> ws_next;
    std::atomic<std::size_t> ws_releases{0};
    std::atomic<std::size_t> ws_waits_taken{0};
    std::atomic<std::size_t> ws_accepted{0};
    std::atomic<std::size_t> ws_pong_count{0};
    std::atomic<std::size_t> ws_done{0};

    // The steps of the next connection to `path`, when it takes WebSockets.
    std::optional<std::vector<WsStep>> next_ws_script(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto& [p, connections] : ws_scripts) {
            if (p != path || connections.empty()) continue;
            std::size_t* next = nullptr;
            for (auto& [np, n] : ws_next) {
                if (np == path) next = &n;
            }
            if (!next) next = &ws_next.emplace_back(path, 0).second;
            const std::size_t index = std::min(*next, connections.size() - 1);
            ++*next;
            return connections[index];
        }
        return std::nullopt;
    }

    // Takes one release for a `wait` step, checking every few milliseconds.
    asio::awaitable<void> wait_release() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            std::size_t taken = ws_waits_taken.load();
            if (taken < ws_releases.load() && ws_waits_taken.compare_exchange_strong(taken, taken + 1)) co_return;
            timer.expires_after(std::chrono::milliseconds(5));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req,
                                     std::vector<WsStep> steps) {
        namespace websocket = beast::websocket;
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++ws_pong_count;
        });
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).expires_never();
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++ws_accepted;
        for (const auto& step : steps) {
            switch (step.kind) {
                case WsStep::Kind::text:
                case WsStep::Kind::binary:
                    ws.text(step.kind == WsStep::Kind::text);
                    co_await ws.async_write(asio::buffer(step.data), asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case WsStep::Kind::ping:
                    co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                    break;
                case WsStep::Kind::close:
                    co_await ws.async_close(websocket::close_code::normal,
                                            asio::redirect_error(asio::use_awaitable, ec));
                    ++ws_done;
                    co_return;
                case WsStep::Kind::drop:
                    ++ws_done;
                    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                    beast::get_lowest_layer(ws).close();
                    co_return;
                case WsStep::Kind::wait: co_await wait_release(); break;
            }
            if (ec) co_return;
        }
        ++ws_done;
        // Open until the client ends it; reading answers its pings and
        // counts its pongs.
        beast::flat_buffer buffer;
        for (;;) {
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            buffer.clear();
        }
    }

    FakeResponse answer(const FakeRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            log.push_back(req);
            for (auto& [key, replies] : scripts) {
                if (key.first == req.method && key.second == req.path && !replies.empty()) {
                    FakeResponse next = std::move(replies.front());
                    replies.erase(replies.begin());
                    return next;
                }
            }
            for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
                if (it->first.first == req.method && it->first.second == req.path) {
                    handler = it->second;
                    break;
                }
            }
        }
        if (!handler) return FakeResponse::json(404, {{"error", "no fake handler"}});
        return handler(req);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            // Any size, as the real cloud reads it: a request the server
            // forwards is never refused here for its length alone.
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            http::request<http::string_body> req = parser.release();
            if (beast::websocket::is_upgrade(req)) {
                const std::string target(req.target());
                if (auto steps = next_ws_script(target.substr(0, target.find('?')))) {
                    FakeRequest upgrade;
                    upgrade.method = std::string(req.method_string());
                    upgrade.target = target;
                    const auto q = target.find('?');
                    upgrade.path = target.substr(0, q);
                    upgrade.query = q == std::string::npos ? "" : target.substr(q + 1);
                    for (const auto& f : req) {
                        upgrade.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                    }
                    {
                        std::lock_guard lock(mutex);
                        log.push_back(std::move(upgrade));
                    }
                    co_await ws_session(std::move(stream), std::move(req), std::move(*steps));
                    co_return;
                }
            }
            FakeRequest fr;
            fr.method = std::string(req.method_string());
            fr.target = std::string(req.target());
            const auto q = fr.target.find('?');
            fr.path = fr.target.substr(0, q);
            fr.query = q == std::string::npos ? "" : fr.target.substr(q + 1);
            for (const auto& f : req) fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            fr.body = req.body();
            FakeResponse out = answer(fr);
            if (out.drop) {
                stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                stream.close();
                co_return;
            }
            if (out.gated) co_await wait_release();
            if (out.delay.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), out.delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
            for (const auto& [n, v] : out.headers) res.set(n, v);
            res.body() = out.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FakeCloud::FakeCloud() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeCloud::~FakeCloud() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Closed here, on the caller's thread, so the port refuses connections
    // as soon as the fake is gone.
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

void FakeCloud::on(const std::string& method, const std::string& path, const Handler& handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers.push_back({{method, path}, handler});
}

void FakeCloud::script(const std::string& method, const std::string& path, std::vector<FakeResponse> replies) {
    std::lock_guard lock(impl_->mutex);
    for (auto& [key, queued] : impl_->scripts) {
        if (key.first == method && key.second == path) {
            for (auto& r : replies) queued.push_back(std::move(r));
            return;
        }
    }
    impl_->scripts.emplace_back(std::make_pair(method, path), std::move(replies));
}

void FakeCloud::ws_script(const std::string& path, std::vector<std::vector<WsStep>> connections) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_scripts.emplace_back(path, std::move(connections));
}

void FakeCloud::release() { ++impl_->ws_releases; }
std::size_t FakeCloud::ws_connections() const { return impl_->ws_accepted.load(); }
std::size_t FakeCloud::ws_pongs() const { return impl_->ws_pong_count.load(); }
std::size_t FakeCloud::ws_scripts_done() const { return impl_->ws_done.load(); }

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::uint16_t FakeCloud::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<FakeRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<FakeRequest> FakeCloud::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<FakeRequest> out;
    for (const auto& r : impl_->log) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void FakeCloud::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace plivon::test
