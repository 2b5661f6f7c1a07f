#include "support/ws_client.hpp"

#include <poll.h>
#include <sys/poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plivon::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Reads only while a call runs the context: between calls nothing is taken
// from the socket, as with a till that stopped reading.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::deque<std::string> inbox;
    bool read_pending = false;
    bool ended = false;
    bool close_frame = false;
    bool pong = false;

    void arm() {
        if (read_pending || ended) return;
        read_pending = true;
        ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
            read_pending = false;
            if (ec) {
                ended = true;
                close_frame = ec == websocket::error::closed;
                return;
            }
            inbox.push_back(beast::buffers_to_string(buffer.data()));
            buffer.clear();
            arm();
        });
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_until(deadline);
            io.restart();
        }
        return true;
    }
};

WsClient::WsClient(std::uint16_t port, std::string_view target, std::chrono::milliseconds wait)
    : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (ec) {
        handshake_.error = ec.message();
        return;
    }
    impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) impl->pong = true;
    });
    websocket::response_type response;
    bool done = false;
    impl_->ws.async_handshake(response, "127.0.0.1", std::string(target), [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    if (!impl_->pump_until([&] { return done; }, wait)) {
        handshake_.error = "the handshake took too long";
        boost::system::error_code ignored;
        impl_->ws.next_layer().close(ignored);
        impl_->pump_until([&] { return done; }, std::chrono::milliseconds(2000));
        return;
    }
    handshake_.status = response.result_int();
    handshake_.body = response.body();
    if (ec && handshake_.status == 101) handshake_.error = ec.message();
    if (ec && handshake_.status == 0) handshake_.error = ec.message();
}

WsClient::~WsClient() {
    boost::system::error_code ignored;
    impl_->ws.next_layer().close(ignored);
}

bool WsClient::ended() const { return impl_->ended; }
bool WsClient::got_close_frame() const { return impl_->close_frame; }
std::uint16_t WsClient::close_code() const { return impl_->close_frame ? impl_->ws.reason().code : 0; }

std::optional<std::string> WsClient::read(std::chrono::milliseconds wait) {
    if (!open()) return std::nullopt;
    impl_->arm();
    impl_->pump_until([&] { return !impl_->inbox.empty() || impl_->ended; }, wait);
    if (impl_->inbox.empty()) return std::nullopt;
    std::string message = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return message;
}

bool WsClient::ping(std::chrono::milliseconds wait) {
    if (!open() || impl_->ended) return false;
    impl_->pong = false;
    impl_->arm();
    bool sent = false;
    impl_->ws.async_ping({}, [&](boost::system::error_code) { sent = true; });
    const bool pong = impl_->pump_until([&] { return impl_->pong || impl_->ended; }, wait) && impl_->pong;
    impl_->pump_until([&] { return sent; }, wait);
    return pong;
}

bool WsClient::send_text(std::string_view text) {
    if (!open() || impl_->ended) return false;
    bool done = false;
    boost::system::error_code ec;
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    return impl_->pump_until([&] { return done; }, std::chrono::milliseconds(5000)) && !ec;
}

bool WsClient::close(std::chrono::milliseconds wait) { return close_with_code(websocket::close_code::normal, wait); }

bool WsClient::close_with_code(std::uint16_t code, std::chrono::milliseconds wait) {
    if (!open() || impl_->ended) return false;
    bool done = false;
    boost::system::error_code ec;
    impl_->ws.async_close(websocket::close_reason(code), [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    const bool ok = impl_->pump_until([&] { return done; }, wait) && !ec;
    impl_->close_frame = ok;
    impl_->ended = true;
    return ok;
}

bool WsClient::bytes_waiting(std::chrono::milliseconds wait) const {
    if (!open()) return false;
    pollfd p{impl_->ws.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN) != 0;
}

std::size_t WsClient::drain_until_end(std::chrono::milliseconds wait) {
    std::size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!impl_->ended || !impl_->inbox.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (read(left)) ++n;
    }
    return n;
}

}  // namespace plivon::test
