#pragma once
// The transport's side of a WebSocket: recognising an upgrade in a request
// head, and serving an accepted socket (see http/websocket.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/message.hpp"

namespace plivon::http {

// GET, "Connection: upgrade", "Upgrade: websocket", version 13 and a key.
bool is_websocket_upgrade(const boost::beast::http::request<boost::beast::http::empty_body>& head);

// Completes the handshake, then writes the feed's frames and reads (and
// answers) what the client sends, until either side ends. Closes the socket.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket& socket,
                                             boost::beast::http::request<boost::beast::http::empty_body> head,
                                             const WebSocketOpen& open);

}  // namespace plivon::http
