#pragma once
// A raw loopback TCP connection for tests that send what a well-behaved
// client never would: a head a byte at a time, a body that stalls, a request
// cut short.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::test {

class RawConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:port; throws when it cannot.
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection& operator=(RawConnection&&) = delete;

    // False once the server has closed the connection.
    bool send(std::string_view bytes);

    // Reads what arrives within `wait`; true once the server has closed the
    // connection (end of stream or reset).
    bool closed_within(std::chrono::milliseconds wait);

    // Reads until the answer holds `marker` or the server closes, within `wait`.
    const std::string& read_until(std::string_view marker, std::chrono::milliseconds wait);

    Clock::duration age() const { return Clock::now() - opened_; }
    // Everything the server sent so far.
    const std::string& received() const { return received_; }

private:
    int fd_;
    Clock::time_point opened_;
    std::string received_;
    bool closed_ = false;
};

}  // namespace plivon::test
