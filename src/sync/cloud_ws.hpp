#pragma once
// The link the cloud uses to reach this terminal at once: one WebSocket to
// `<cloud>/api/v1/sync/ws?token=...` (wss://, or ws:// to a loopback host),
// kept open for the life of the process. Every text message wakes the sync
// worker (without waiting: a wake already due is enough); "data_update" and
// "online_order_received" messages with a payload also go to the tills as
// live events (of a name given twice in one object only the last value
// remains). Binary frames, pings and pongs wake nothing.
//
// It waits for a cloud token, then connects; failures and ended connections
// are retried after 1, 2, 4 ... 256, then 300 s (back to 1 once connected).
// The token is read afresh before each attempt, percent-encoded into the
// address, and never logged: the log names the base address only. A message
// over 1 MiB or a text frame that is not UTF-8 ends the connection with a
// logged reason, and the link is tried again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"

namespace plivon::sync {

struct CloudWsOptions {
    // The length of one "second" of the back-off (tests shorten it).
    std::chrono::milliseconds second{1000};
    std::size_t max_message_bytes = std::size_t{1} << 20;
};

// The WebSocket base address of a cloud API address: "https://" made
// "wss://", then "http://" made "ws://".
std::string cloud_ws_base(std::string_view cloud_api_url);

// The back-off after `delay` seconds: twice it, at most 300.
std::uint64_t next_retry_delay(std::uint64_t delay);

// Starts the client as the task "cloud-ws" of the state's runner; it ends at
// the runner's stop.
void start_cloud_ws_client(runtime::AppState& state, CloudWsOptions options = {});

}  // namespace plivon::sync
