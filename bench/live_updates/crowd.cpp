/*
 * Opens or adopts every socket on the calling thread, then hands them to a few I/O threads that
 * read until stopped. Each socket belongs to one io_context and each context is run by one thread,
 * so per-till data needs no lock; the atomic read count is what crosses threads during the run.
 * start() queues a first read per open socket, and each completion notes the message and queues
 * the next. stop() joins the threads before moving the recorded times out, which is why the
 * per-till figures hold only afterwards.
 */
#include "live_updates/crowd.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plivon::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One till: its socket and what it read. Touched only on its I/O thread
// while the crowd reads, and by the caller once it stopped.
struct Till {
    explicit Till(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::string frame;  // plain sockets: one frame's bytes
    std::vector<std::chrono::steady_clock::time_point> reads;
    bool ended = false;
    std::uint16_t close_code = 0;
};

}  // namespace

struct Crowd::Impl {
    // The contexts outlive the sockets (declared first, destroyed last).
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // Keeps run() from returning when a context has no read pending, so the threads last until
    // stop().
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Held by pointer because pending handlers keep a Till&, which must not move.
    std::vector<std::unique_ptr<Till>> tills;
    std::vector<std::thread> threads;
    // Empty until stop(); then one entry per till in creation order, itself empty for a till that
    // never connected or when record is off.
    std::vector<std::vector<Clock::time_point>> times;
    std::atomic<std::size_t> reads{0};
    std::size_t frame_size = 0;
    int connected = 0;
    bool record = true;
    bool plain = false;
    bool stopped = false;

    explicit Impl(int threads_wanted) {
        for (int i = 0; i < threads_wanted; ++i) {
            ios.push_back(std::make_unique<asio::io_context>(1));
            work.push_back(asio::make_work_guard(*ios.back()));
        }
    }

    // Round robin: with 4 contexts, till 5 lands on context 1. Needs at least one context, as the
    // modulo would otherwise divide by zero.
    asio::io_context& io_for(std::size_t i) { return *ios[i % ios.size()]; }

    void note(Till& till) {
        if (record) till.reads.push_back(Clock::now());
        // Relaxed is enough: the count publishes no other data.
        reads.fetch_add(1, std::memory_order_relaxed);
    }

    void read_ws(Till& till) {
        till.ws.async_read(till.buffer, [this, &till](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                till.ended = true;
                // Only a WebSocket close frame carries a code. A connection that breaks without
                // one still sets ended but leaves close_code at 0.
                if (ec == websocket::error::closed) till.close_code = till.ws.reason().code;
                return;
            }
            note(till);
            // async_read appends to the buffer, so without this it would grow with every message.
            till.buffer.clear();
            read_ws(till);
        });
    }

    void read_plain(Till& till) {
        // Completes only once the whole frame has arrived, however TCP splits it, so one
        // completion is one message.
        asio::async_read(till.ws.next_layer(), asio::buffer(till.frame.data(), till.frame.size()),
                         [this, &till](const boost::system::error_code& ec, std::size_t) {
                             if (ec) {
                                 till.ended = true;
                                 return;
                             }
                             note(till);
                             read_plain(till);
                         });
    }

    void start() {
        for (auto& till : tills) {
            if (!till->ws.next_layer().is_open()) continue;
            if (plain) {
                read_plain(*till);
            } else if (till->ws.is_open()) {
                read_ws(*till);
            } else {
                continue;
            }
            ++connected;
        }
        // Threads start after all first reads are queued, so no handler runs while the loop above
        // touches the tills.
        for (auto& io : ios) {
            threads.emplace_back([&io] { io->run(); });
            (void)pthread_setname_np(threads.back().native_handle(), "bench-crowd");
        }
    }

    void stop() {
        // The destructor calls this again after an explicit stop(); a second pass would join
        // finished threads and append a second set of times.
        if (stopped) return;
        stopped = true;
        // Pending reads are abandoned, not completed with an error, so stopping does not mark a
        // till as ended.
        for (auto& io : ios) io->stop();
        for (auto& t : threads) t.join();
        for (auto& till : tills) times.push_back(std::move(till->reads));
    }
};

Crowd::Crowd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a std::thread that is still joinable would terminate the program.
Crowd::~Crowd() { impl_->stop(); }

std::unique_ptr<Crowd> Crowd::websockets(std::uint16_t port, const std::string& target, int n, int threads,
                                         bool record) {
    auto impl = std::make_unique<Impl>(threads);
    impl->record = record;
    const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    for (int i = 0; i < n; ++i) {
        auto till = std::make_unique<Till>(impl->io_for(static_cast<std::size_t>(i)));
        boost::system::error_code ec;
        till->ws.next_layer().connect(server, ec);
        if (!ec) {
            // Blocking: the crowd's threads do not run yet.
            till->ws.handshake("127.0.0.1", target, ec);
        }
        if (ec) {
            boost::system::error_code ignored;
            till->ws.next_layer().close(ignored);
        }
        // Failed tills are kept too, so read_times() has n entries; start() skips them because
        // their socket is closed.
        impl->tills.push_back(std::move(till));
    }
    impl->start();
    return std::unique_ptr<Crowd>(new Crowd(std::move(impl)));
}

std::unique_ptr<Crowd> Crowd::plain(const std::vector<int>& fds, std::size_t frame_size, int threads) {
    auto impl = std::make_unique<Impl>(threads);
    impl->plain = true;
    impl->frame_size = frame_size;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        auto till = std::make_unique<Till>(impl->io_for(i));
        // The socket now owns the descriptor and closes it when the till is destroyed.
        till->ws.next_layer().assign(tcp::v4(), fds[i]);
        till->frame.assign(frame_size, '\0');
        impl->tills.push_back(std::move(till));
    }
    impl->start();
    return std::unique_ptr<Crowd>(new Crowd(std::move(impl)));
}

int Crowd::connected() const { return impl_->connected; }

std::size_t Crowd::reads() const { return impl_->reads.load(std::memory_order_relaxed); }

void Crowd::stop() { impl_->stop(); }

const std::vector<std::vector<Crowd::Clock::time_point>>& Crowd::read_times() const { return impl_->times; }

int Crowd::ended() const {
    int n = 0;
    for (const auto& till : impl_->tills) n += till->ended;
    return n;
}

int Crowd::fell_behind() const {
    int n = 0;
    // A till closed with 1013 counts here and in ended(); one that was reset counts only there.
    for (const auto& till : impl_->tills) n += till->close_code == 1013;
    return n;
}

}  // namespace plivon::bench
