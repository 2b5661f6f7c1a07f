#pragma once
// A till's WebSocket on loopback, as a real client: the handshake, text
// frames, pings, data frames and the close handshake, each with a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::test {

class WsClient {
public:
    // What a handshake ended with: the HTTP status of the server's answer
    // (101 when upgraded) and its body.
    struct Handshake {
        unsigned status = 0;
        std::string body;
        std::string error;  // a transport failure, when status is 0
    };

    // Connects to 127.0.0.1:port and asks to upgrade `target` (path and query).
    WsClient(std::uint16_t port, std::string_view target,
             std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    const Handshake& handshake() const { return handshake_; }
    bool open() const { return handshake_.status == 101; }

    // The next text message, or none when nothing came within `wait` or the
    // connection ended (see ended()). Nothing is read between calls.
    std::optional<std::string> read(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // True once the server has ended the connection (a close frame, an end of
    // stream or a reset), as the last read found.
    bool ended() const;
    // Whether the ending came with a close frame, and the code it carried
    // (0 without one).
    bool got_close_frame() const;
    std::uint16_t close_code() const;

    // Sends a ping and waits for the pong; false when none came.
    bool ping(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // Sends a text message; false when it could not be sent.
    bool send_text(std::string_view text);
    // Starts the close handshake and waits for the server's close frame.
    bool close(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // The same with a code of our choosing (any number, valid or not); the
    // server's answer is then close_code().
    bool close_with_code(std::uint16_t code, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

    // Whether bytes came in within `wait` that nothing has read yet (they are
    // left where they are: a till that stopped reading still does not read).
    bool bytes_waiting(std::chrono::milliseconds wait) const;

    // Reads until the server ends the connection or `wait` passes; the
    // messages read on the way are counted.
    std::size_t drain_until_end(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Handshake handshake_;
};

}  // namespace plivon::test
