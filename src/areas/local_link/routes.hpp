#pragma once
// What the tills on the shop's network use to find and follow this server:
//   - the live-updates socket, GET /api/v1/sync/ws and GET /ws: a WebSocket
//     opened with the till's sign-in token in the query string (`?token=`).
//     The server writes every live event of the token's business (and
//     outlet) to it as one text frame, and never acts on what the till sends;
//   - GET /api/v1/server/qr: the address other devices reach this server at
//     ("http://<local IPv4>:9388") and the caller's outlet name, for a QR code.

#include "access/route_table.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::local_link {

// The upgrade: refused by the transport's rules when it is not a WebSocket
// upgrade, 401 with an empty body for a missing or failing token, else
// accepted with a subscription to the token's events.
http::Response ws_handler(const runtime::AppStatePtr& state, http::Request& request);

// 200 {"url":...,"outlet_name":...}; never fails ("127.0.0.1" without a
// route, "Plivon POS" without an outlet).
http::Response server_qr(const runtime::AppStatePtr& state, const http::Request& request);

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::local_link
