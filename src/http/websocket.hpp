#pragma once
// Server-side WebSockets over the HTTP listener.
//
// A route that takes WebSockets checks `request.websocket_upgrade` first
// (answering websocket_upgrade_refusal when it is false), then its own rules
// (a token, say), and accepts with accept_websocket. The transport then
// completes the handshake on the same connection and runs the socket:
//   - it sends every frame the feed gives, as one text frame each, in order;
//     the frames waiting when the socket's turn comes go out together, in
//     one write (up to kWebSocketBatchBytes), not in one write each;
//   - it keeps reading what the client sends: pings are answered, a close
//     handshake is completed, and a client that sends more than a few data
//     messages (or one over 4 KiB) is dropped, so unread input never piles up;
//   - a client that sends nothing at all for a minute is pinged, and dropped
//     when it does not answer;
//   - a close frame with a code RFC 6455 does not define fails the connection
//     with 1002 (protocol error) instead of being echoed;
//   - when the feed ends it sends the feed's close frame (if it gives one)
//     and ends the connection; a client dropped for what it sent gets 1008,
//     one whose feed deadline passed gets the deadline's close frame. A close
//     frame that cannot be sent within a couple of seconds (a client that
//     stopped reading) is given up on;
//   - a feed whose client fell behind (it was told to reload and has not
//     caught up) is told when the client has taken none of the bytes on
//     their way to it for kWebSocketStallLimit: it stopped reading, and the
//     feed may end it.
// Idle sockets cost no thread: each is a pending read and a timer on the
// I/O thread that accepted it. The sockets of one I/O thread that a burst of
// wakes reaches (one event for many tills) are served together, a few at a
// time between the thread's other work, so a request on that thread waits
// for a few frames at most, and the thread is woken once for the burst.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace plivon::http {

// The close frame that ends a socket.
struct WebSocketClose {
    std::uint16_t code = 1000;
    std::string reason;
};

// A moment after which a socket must end whatever its feed holds, and how.
struct WebSocketDeadline {
    std::chrono::steady_clock::time_point at;
    WebSocketClose close;
};

// One socket's outgoing frames, pulled by the transport on its own thread.
class WebSocketFeed {
public:
    enum class Status { frame, empty, end };

    WebSocketFeed() = default;
    virtual ~WebSocketFeed() = default;
    WebSocketFeed(const WebSocketFeed&) = delete;
    WebSocketFeed& operator=(const WebSocketFeed&) = delete;

    // The next frame's text; `empty` when none waits now; `end` when the
    // connection must end.
    virtual Status next(std::shared_ptr<const std::string>& frame) = 0;

    // True once next() can give nothing but `end`: the transport then cuts a
    // connection off even while a frame is still on its way to the client.
    virtual bool ended() const = 0;

    // Set once by the transport before it first waits. The feed calls `wake`
    // (from any thread, never blocking) when next() may give something new.
    virtual void on_ready(std::function<void()> wake) = 0;

    // The close frame sent once next() gave `end`; none ends the connection
    // without one.
    virtual std::optional<WebSocketClose> end_reason() const { return std::nullopt; }

    // When the socket must end (asked once, when it opens); none for never.
    virtual std::optional<WebSocketDeadline> deadline() const { return std::nullopt; }

    // How many times the feed told its client to reload (it folded frames
    // the client fell behind on into a reload). The transport counts a reload
    // as caught up once the write that carried it went out.
    virtual std::uint64_t reloads() const { return 0; }

    // Told (on the transport's thread) when a client that has not caught up
    // with a reload has taken none of the bytes on their way to it for
    // kWebSocketStallLimit: it stopped reading, and the feed may end it.
    virtual void stalled() {}

    // Why the transport ends a socket itself.
    enum class Drop { too_many_messages, deadline };

    // Told (once, on the transport's thread) when the transport ends the
    // socket itself; `close` is the frame it sends.
    virtual void dropped(Drop why, const WebSocketClose& close) {
        (void)why;
        (void)close;
    }
};

// The answer that accepts the upgrade. `open` runs on the connection's thread
// before the handshake reply is sent, so the feed misses nothing that happens
// after the client learns it is connected.
Response accept_websocket(WebSocketOpen open);

// The refusal of a request to a WebSocket route that is not a well-formed
// upgrade: 426 (with "Sec-WebSocket-Version: 13" when the version was wrong)
// or 400 for a broken handshake.
Response websocket_upgrade_refusal(const Request& request);

// Limits of what a client may send on a socket that only listens to us.
inline constexpr std::size_t kWebSocketInboundMessageMax = 4096;
inline constexpr int kWebSocketInboundMessagesMax = 8;

// What one write to a socket carries at most, in frames that were waiting
// together (a single larger frame goes out whole).
inline constexpr std::size_t kWebSocketBatchBytes = std::size_t{64} * 1024;
// How long a client that fell behind may take none of the bytes on their way
// to it before it counts as one that stopped reading.
inline constexpr std::chrono::milliseconds kWebSocketStallLimit{3000};

// The data frames the WebSocket transport of this process has sent, and the
// writes that carried them: each write one or more frames that waited
// together (one the kernel takes in parts still counts once).
struct WebSocketWriteCounts {
    std::uint64_t frames = 0;
    std::uint64_t writes = 0;
};
WebSocketWriteCounts websocket_write_counts();

// Whether a Sec-WebSocket-Key is what RFC 6455 asks: 16 bytes in base64.
bool is_websocket_key(std::string_view key);

// The close frame of a client that sent more data messages than a till does.
inline constexpr std::uint16_t kCloseTooManyMessages = 1008;

}  // namespace plivon::http
