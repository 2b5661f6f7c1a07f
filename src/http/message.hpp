#pragma once
// The server's own request and response types. The HTTP transport turns
// wire messages into these; layers and handlers never see the transport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/caller.hpp"

namespace plivon::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void set(std::string_view name, std::string value);
    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

class WebSocketFeed;
// Opens the feed of an accepted WebSocket (see http/websocket.hpp).
using WebSocketOpen = std::function<std::shared_ptr<WebSocketFeed>()>;

struct PathParam {
    std::string name;
    std::string value;  // percent-decoded
};

struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // the raw request target
    std::string path;    // raw path, without the query; "/" when empty
    std::string query;   // raw query text after "?", empty when none
    Headers headers;
    std::string body;
    // The body was longer than the route's limit and was not read whole.
    bool body_too_large = false;
    std::string remote_address;
    // The port the request came in on: the one the server listens on.
    std::uint16_t local_port = 0;
    // A well-formed WebSocket upgrade (GET, "Connection: upgrade", "Upgrade:
    // websocket", version 13, a key, no body): set by the transport.
    bool websocket_upgrade = false;

    // Filled by the router.
    std::string matched_pattern;  // e.g. "/api/v1/orders/:id"
    std::vector<PathParam> params;
    // Filled by the token layers: the caller of a verified token, shared by
    // every request of that token (never changed once made).
    std::shared_ptr<const Caller> caller;

    std::optional<std::string_view> param(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // A body shared with other responses (a cached reply): sent in place of
    // `body` when set, so concurrent replies of the same bytes hold one copy.
    std::shared_ptr<const std::string> shared_body;
    // The connection closes after this response.
    bool close = false;
    // Set by accept_websocket: the transport completes the handshake in place
    // of sending this response, then runs the socket on this feed.
    std::shared_ptr<const WebSocketOpen> websocket;

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response json(unsigned status, std::string body);  // application/json
    static Response bytes(unsigned status, std::string content_type, std::string body);
};

// Plain-text reply bodies of the request readers.
inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// Percent-decodes a path segment. Fails on a broken escape or on bytes that
// are not UTF-8 once decoded.
std::optional<std::string> percent_decode_path_segment(std::string_view raw);

}  // namespace plivon::http
