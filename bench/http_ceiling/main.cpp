// The ceiling of this HTTP stack on this machine: a minimal Beast responder
// that answers every request with the health body, with one io_context per
// thread like the server. Usage: bench_http_ceiling <port> [threads]

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves one connection until a read or write fails or the client stops asking for keep-alive. The
// coroutine owns the socket through its stream, so leaving the loop destroys both and closes the
// connection.
static asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read can take in bytes past the end of one request; they
    // wait here for the next round.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> req;
        // Errors land in ec instead of being thrown, so a client that hangs up simply ends the
        // loop.
        co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"cash_drawer":true,"non_latin_print":false,"status":"ok"})";
        res.keep_alive(req.keep_alive());
        // Must follow the body: it derives Content-Length from it, which a keep-alive client needs
        // to find the end of the response.
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) break;
    }
}

// Both references point at locals of serve(), which stays blocked in its joins while this
// coroutine runs.
static asio::awaitable<void> listen(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& ios) {
    for (std::size_t next = 0;; ++next) {
        // Round robin: with 4 contexts, connections 0 to 5 go to contexts 0, 1, 2, 3, 0, 1.
        auto& io = *ios[next % ios.size()];
        // The socket is bound to the chosen context, so its session runs on that context's thread
        // although the acceptor lives on the first one.
        auto socket = co_await acceptor.async_accept(io.get_executor(), asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
}

namespace {

int serve(int argc, char** argv) {
    const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 9389;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // run() returns once a context has no work. All but the first start with none, so the guards
    // keep their threads alive until a connection arrives.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (unsigned i = 0; i < threads; ++i) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*ios.back()));
    }
    // A failed bind throws here, before any thread exists, and main turns it into a message and
    // exit code 1.
    tcp::acceptor acceptor(*ios[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(*ios[0], listen(acceptor, ios), asio::detached);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&, i] { ios[i]->run(); });
    std::cout << "listening on 127.0.0.1:" << port << " with " << threads << " threads" << '\n';
    // The guards are not released while this waits, so the joins normally last until the process
    // is stopped.
    for (auto& t : pool) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& e) {
        // A taken port, for one: say so instead of aborting.
        std::cerr << "bench_http_ceiling: " << e.what() << '\n';
        return 1;
    }
}
