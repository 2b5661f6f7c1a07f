/*
 * Keeps one WebSocket to the cloud open from a background task and turns incoming text into live
 * events and sync wakes. client_loop owns the back-off: it reads a token, hands an address to
 * connect_and_read and sleeps between attempts. connect_and_read gives each attempt an io_context
 * of its own and runs it in short slices so that a stop is noticed. There the coroutine
 * run_attempt connects, over TLS or plainly, and read_messages then passes text frames to
 * handle_text. Attempt carries back whether the link opened, which decides if the back-off starts
 * over.
 */
#include "sync/cloud_ws.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "cloud/url_component.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_events.hpp"
#include "runtime/tasks.hpp"

namespace plivon::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kWsTarget = log::target::kCloudSocket;
// Counted in units of CloudWsOptions::second, so it is 300 real seconds only while that option
// keeps its default.
constexpr std::uint64_t kMaxRetryDelay = 300;
// A received message goes to the log escaped and cut to this length.
constexpr std::size_t kLoggedMessageBytes = 4096;
// One deadline for the TCP connect and the TLS handshake together; the WebSocket handshake runs
// under the timeout set in configure.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::milliseconds kStopPoll{100};

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// How one attempt went.
struct Attempt {
    // Set once the WebSocket handshake succeeds. A TCP or TLS connection whose upgrade is refused
    // leaves it false, so the back-off goes on growing.
    bool connected = false;
};

// One text message: to the tills when it is one of the two kinds they take,
// then one wake of the sync worker.
void handle_text(runtime::AppState& state, const std::string& text) {
    log::info(kWsTarget, "WS client: received message: {}",
              log::untrusted(cloud::cloud_text(text), kLoggedMessageBytes));
    // The tills get the message as a JSON reader reads it: of a name given
    // twice in one object only the last value remains. Nothing here acts on
    // it but the tills' screens, so the replies' refusal of a repeated key
    // does not apply. A message that is no JSON (or nested too deep) goes to
    // no till; it still wakes the sync worker below.
    cloud::ReplyLimits limits;
    limits.unique_keys = false;
    const auto read = cloud::parse_reply(text, limits);
    if (read && read->is_object()) {
        const nlohmann::json& message = *read;
        const auto type = message.find("type");
        const auto payload = message.find("payload");
        // A message of either type but without a payload falls to the debug line below and reaches
        // no till; a payload of null counts as present.
        const bool data_update = type != message.end() && type->is_string() && *type == "data_update";
        const bool online_order = type != message.end() && type->is_string() && *type == "online_order_received";
        if ((data_update || online_order) && payload != message.end()) {
            runtime::LiveEvent event;
            event.kind = data_update ? runtime::LiveEvent::Kind::data_update
                                     : runtime::LiveEvent::Kind::online_order_received;
            event.payload = *payload;
            // The tills of this terminal's business only.
            event.business_id = device::queue_business_id(state);
            state.publish(std::move(event));
        } else if (type != message.end() && type->is_string()) {
            log::debug(kWsTarget, "WS client: a message of type {} is not passed on to the tills",
                       log::untrusted(type->get_ref<const std::string&>()));
        }
    }
    // Never waits: a wake already due is enough.
    (void)state.sync_trigger->try_send();
}

// A template because the TLS and the plain stream are different types. Read errors come back in
// `ec` instead of as exceptions, so the caller merely sees the coroutine finish.
template <typename Ws>
asio::awaitable<void> read_messages(Ws& ws, runtime::AppState& state) {
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        // async_read appends to the buffer; without this each message would arrive with the
        // earlier ones in front of it.
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) {
            log::info(kWsTarget, "WS client: server closed connection");
            co_return;
        }
        if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return;
        if (ec) {
            log::warn(kWsTarget, "WS client: error: {}", ec.message());
            co_return;
        }
        // Binary frames wake nothing; pings and pongs never reach here.
        if (!ws.got_text()) continue;
        handle_text(state, beast::buffers_to_string(buffer.data()));
    }
}

// Must run before the WebSocket handshake, which the suggested timeout bounds too. The client
// variant sets no idle timeout, so a quiet link stays open. A message over the maximum fails the
// read in read_messages, which ends the attempt.
template <typename Ws>
void configure(Ws& ws, const CloudWsOptions& options) {
    ws.read_message_max(options.max_message_bytes);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
}

// The reference parameters are used across suspension points. They stay valid because
// connect_and_read destroys its io_context, and the coroutine with it, before it returns. `fail`
// is given fixed texts and error messages, not the address, since that carries the token.
asio::awaitable<void> run_attempt(runtime::AppState& state, const std::string& address, const CloudWsOptions& options,
                                  Attempt& attempt) {
    auto fail = [](std::string_view why) { log::warn(kWsTarget, "WS client: connection failed: {}", why); };
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) {
        fail("the cloud address cannot be read");
        co_return;
    }
    const std::string scheme(parsed->scheme());
    const bool tls = scheme == "wss";
    std::string host(parsed->host());
    // The resolver takes an IPv6 address without its brackets: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Decided before the lookup, so nothing is sent to a refused address.
    if (!tls && !(scheme == "ws" && loopback_host(host))) {
        fail("only wss://, or ws:// to a loopback host, is used for the cloud link");
        co_return;
    }
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
    std::string target(parsed->encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    // Still encoded, with any brackets and port, as the Host header wants it; `host` serves the
    // lookup and TLS.
    const std::string host_header = std::string(parsed->encoded_host_and_port());

    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec.message());
        co_return;
    }

    if (tls) {
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context.set_default_verify_paths(ec);
        context.set_verify_mode(ssl::verify_peer);
        websocket::stream<ssl::stream<beast::tcp_stream>> ws(executor, context);
        beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail(ec.message());
            co_return;
        }
        // The name travels in the client's first TLS message, so it has to be set before the
        // handshake; a server with several names picks its certificate by it.
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
            fail("the TLS server name could not be set");
            co_return;
        }
        // verify_peer alone checks the certificate chain. This callback ties the certificate to
        // `host`; without it a valid certificate for another name would pass.
        ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail(ec.message());
            co_return;
        }
        // The WebSocket stream keeps its own timers from here. The TCP deadline, left running,
        // would cut the open link 30 seconds after the connect began.
        beast::get_lowest_layer(ws).expires_never();
        configure(ws, options);
        co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail(ec.message());
            co_return;
        }
        attempt.connected = true;
        log::info(kWsTarget, "WS client: connected");
        co_await read_messages(ws, state);
    } else {
        websocket::stream<beast::tcp_stream> ws(executor);
        beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail(ec.message());
            co_return;
        }
        beast::get_lowest_layer(ws).expires_never();
        configure(ws, options);
        co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail(ec.message());
            co_return;
        }
        attempt.connected = true;
        log::info(kWsTarget, "WS client: connected");
        co_await read_messages(ws, state);
    }
}

// One connection attempt and, when it connects, its reading until it ends.
// False when stop was requested meanwhile.
bool connect_and_read(runtime::AppState& state, const std::string& address, const CloudWsOptions& options,
                      const runtime::StopSignal& stop, Attempt& attempt) {
    // Returning destroys this context, and with it a coroutine still suspended in a read, so a
    // stop drops the socket without a WebSocket close handshake.
    asio::io_context io(1);
    asio::co_spawn(io, run_attempt(state, address, options, attempt), asio::detached);
    // The context stops by itself once the coroutine has finished and no work is left.
    while (!io.stopped()) {
        io.run_for(kStopPoll);
        if (stop.stop_requested()) return false;
    }
    return true;
}

// Waits for a token and waits after failed attempts share `delay`: after waits of 1, 2 and 4
// without a token, a failed first attempt is followed by a wait of 8.
void client_loop(runtime::AppState& state, const CloudWsOptions& options, const runtime::StopSignal& stop) {
    std::uint64_t delay = 1;
    auto sleep = [&] {
        const bool stopped = stop.wait_for(options.second * static_cast<std::int64_t>(delay));
        // Doubled after the wait, so the delay logged before sleep() is the one that was used.
        delay = next_retry_delay(delay);
        return !stopped;
    };
    for (;;) {
        const auto token = device::get_cloud_token(state);
        if (!token) {
            log::debug(kWsTarget, "WS client: no cloud token yet, retrying in {}s", delay);
            if (!sleep()) return;
            continue;
        }
        const std::string base = cloud_ws_base(state.cloud_api_url);
        log::info(kWsTarget, "WS client: connecting to {}", base);
        Attempt attempt;
        if (!connect_and_read(state, base + "/api/v1/sync/ws?token=" + cloud::url_component(*token), options, stop,
                              attempt)) {
            return;
        }
        if (attempt.connected) delay = 1;
        log::info(kWsTarget, "WS client: reconnecting in {}s", delay);
        if (!sleep()) return;
    }
}

}  // namespace

std::string cloud_ws_base(std::string_view cloud_api_url) {
    return replace_all(replace_all(std::string(cloud_api_url), "https://", "wss://"), "http://", "ws://");
}

// Doubling 256 gives 512, cut to 300, and 300 stays 300. A delay of 0 would stay 0, so client_loop
// starts from 1.
std::uint64_t next_retry_delay(std::uint64_t delay) { return std::min(delay * 2, kMaxRetryDelay); }

// The options are copied into the task because the parameter is gone when this returns; `state` is
// held by reference and must outlive the task.
void start_cloud_ws_client(runtime::AppState& state, CloudWsOptions options) {
    state.tasks().spawn("cloud-ws",
                        [&state, options](const runtime::StopSignal& stop) { client_loop(state, options, stop); });
}

}  // namespace plivon::sync
