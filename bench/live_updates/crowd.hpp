#pragma once
// Many tills' sockets read by a few threads, as the benchmark's clients: each
// socket notes when it read each message, so that a message's delivery can be
// timed against when it was sent. Real WebSocket clients (or, for the raw
// figure, plain loopback sockets that read fixed-size frames), each socket a
// pending read on one of the crowd's I/O threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plivon::bench {

class Crowd {
public:
    using Clock = std::chrono::steady_clock;

    // WebSocket tills: `n` sockets to 127.0.0.1:port upgrading `target`.
    // With `record` off only the reads are counted (holding many tills).
    static std::unique_ptr<Crowd> websockets(std::uint16_t port, const std::string& target, int n, int threads,
                                             bool record = true);
    // Plain sockets that each read frames of `frame_size` bytes; `fds` are
    // the connected client ends, handed over to the crowd.
    static std::unique_ptr<Crowd> plain(const std::vector<int>& fds, std::size_t frame_size, int threads);

    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Tills that completed their handshake (reading from the start).
    int connected() const;
    // Messages read so far, over all tills (any thread).
    std::size_t reads() const;
    // Ends the reading; the figures below may then be read.
    void stop();

    // When each till read each of its messages, in order.
    const std::vector<std::vector<Clock::time_point>>& read_times() const;
    // Once stopped: tills whose connection the server ended, and how many of
    // them it told they fell behind (1013).
    int ended() const;
    int fell_behind() const;

private:
    struct Impl;
    explicit Crowd(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plivon::bench
