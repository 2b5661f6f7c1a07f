#pragma once
// The HTTP/1.1 transport of the local API: accepts connections, reads
// requests within the route's body limit, runs them through the router and
// writes the answers, with keep-alive.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/router.hpp"

namespace plivon::http {

// Binds a listening socket. The error text reads like "Address already in
// use (os error 98)".
std::expected<boost::asio::ip::tcp::acceptor, std::string> try_bind(boost::asio::io_context& io,
                                                                    const std::string& address, std::uint16_t port);

class HttpServer {
public:
    struct Options {
        std::size_t io_threads = 0;        // 0: one per hardware thread
        std::size_t blocking_threads = 32; // handlers that wait on slow work
        // Open connections at most; past it a new connection is answered 503
        // and closed. 0: derived from the descriptor limit at serve(), so
        // the process keeps descriptors for its database and files.
        std::size_t max_connections = 0;
    };

    explicit HttpServer(std::shared_ptr<const Router> router);
    HttpServer(std::shared_ptr<const Router> router, Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The context the listener must be bound on.
    boost::asio::io_context& io_context();

    // Starts accepting on a bound listener and runs the I/O threads.
    void serve(boost::asio::ip::tcp::acceptor acceptor);
    // Stops accepting, closes connections and joins the threads.
    void stop();

    std::uint16_t port() const { return port_; }
    // The connection cap in force (after serve()).
    std::size_t max_connections() const;
    // Connections open now.
    std::size_t open_connections() const;

private:
    std::shared_ptr<const Router> router_;
    Options options_;
    // Accepting runs on its own thread, so no connection's work can stall it.
    std::unique_ptr<struct IoLane> accept_lane_;
    std::vector<std::unique_ptr<struct IoLane>> lanes_;
    std::shared_ptr<struct ConnectionGauge> gauge_;
    boost::asio::thread_pool blocking_;
    std::uint16_t port_ = 0;
    std::shared_ptr<struct AcceptState> accept_state_;
    std::atomic<bool> stopped_{false};
};

}  // namespace plivon::http
