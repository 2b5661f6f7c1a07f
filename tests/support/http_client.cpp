#include "support/http_client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace plivon::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    std::string host;
    std::uint16_t port;
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    void connect() {
        stream.emplace(io);
        stream->connect(tcp::endpoint(asio::ip::make_address(host), port));
        buffer.clear();
    }
};

HttpClient::HttpClient(std::uint16_t port, std::string host) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResponse HttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                                 const HeaderList& headers) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, impl_->host);
    if (bearer_) req.set(http::field::authorization, "Bearer " + *bearer_);
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!impl_->stream) impl_->connect();
        boost::system::error_code ec;
        http::write(*impl_->stream, req, ec);
        if (!ec) {
            http::response_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            if (method == "HEAD") parser.skip(true);
            http::read(*impl_->stream, impl_->buffer, parser, ec);
            if (!ec) {
                auto res = parser.release();
                HttpResponse out;
                out.status = res.result_int();
                for (const auto& f : res)
                    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                out.body = std::move(res.body());
                if (!res.keep_alive()) impl_->stream.reset();
                return out;
            }
        }
        // The server closed a kept-alive connection: reconnect once.
        impl_->stream.reset();
        if (attempt == 1) throw boost::system::system_error(ec);
    }
    return {};
}

HttpResponse HttpClient::post_json(const std::string& target, const std::string& body, HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, body, headers);
}

HttpResponse HttpClient::put_json(const std::string& target, const std::string& body, HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return request("PUT", target, body, headers);
}

std::string HttpClient::raw(const std::string& bytes, int timeout_ms) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(impl_->host), impl_->port));
    std::string out;
    char buf[8192];
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            out.append(buf, n);
            if (!ec) read_more();
        });
    };
    asio::async_write(socket, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) {});
    read_more();
    io.run_for(std::chrono::milliseconds(timeout_ms));
    return out;
}

}  // namespace plivon::test
