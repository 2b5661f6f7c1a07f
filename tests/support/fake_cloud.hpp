#pragma once
// A scripted stand-in for the cloud API, listening on 127.0.0.1 only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plivon::test {

struct FakeRequest {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct FakeResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Read the request, then close the connection without answering.
    bool drop = false;
    // Answers only after one release() of the test.
    bool gated = false;

    // Reads the request and never answers (until the fake goes): the
    // client's own time-out ends the wait.
    static FakeResponse hang() {
        FakeResponse r;
        r.delay = std::chrono::hours(1);
        return r;
    }
    static FakeResponse dropped() {
        FakeResponse r;
        r.drop = true;
        return r;
    }

    static FakeResponse json(unsigned status, const nlohmann::json& body);
    static FakeResponse text(unsigned status, std::string body, std::string content_type = "text/plain");
};

// One step of a scripted cloud WebSocket connection.
struct WsStep {
    enum class Kind {
        text,    // a text frame of `data` (sent as it stands, even when not UTF-8)
        binary,  // a binary frame of `data`
        ping,    // a ping (the client's pong is counted)
        close,   // the close handshake, then the end of the connection
        drop,    // the TCP connection ended without a close frame
        wait,    // waits for one release() of the test
    };
    Kind kind = Kind::text;
    std::string data;

    static WsStep text(std::string data) { return {Kind::text, std::move(data)}; }
    static WsStep binary(std::string data) { return {Kind::binary, std::move(data)}; }
    static WsStep ping() { return {Kind::ping, {}}; }
    static WsStep close() { return {Kind::close, {}}; }
    static WsStep drop() { return {Kind::drop, {}}; }
    static WsStep wait() { return {Kind::wait, {}}; }
};

class FakeCloud {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // Answers requests for this method and path (no query) with the handler;
    // a later registration for the same pair replaces the earlier one.
    void on(const std::string& method, const std::string& path, const Handler& handler);
    // Answers the next requests for this method and path with the replies
    // in turn; once they are used up the handler registered with on() (or
    // 404) answers again.
    void script(const std::string& method, const std::string& path, std::vector<FakeResponse> replies);
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::uint16_t port() const;

    // Accepts WebSocket upgrades on `path`: each new connection plays the
    // next of `connections` in turn (the last one again once they are used
    // up); after its steps a connection stays open, reading, until the
    // client ends it or the fake goes. Upgrade requests are logged like any
    // request. A path without WebSocket scripts answers upgrades over HTTP
    // (on() and script() for GET).
    void ws_script(const std::string& path, std::vector<std::vector<WsStep>> connections);
    // Lets one waiting `wait` step or gated reply go on (a release given
    // before anything waits is kept for the first one that does).
    void release();
    // WebSocket connections accepted, and pongs received, so far.
    std::size_t ws_connections() const;
    std::size_t ws_pongs() const;
    // Connections whose steps have all been played.
    std::size_t ws_scripts_done() const;

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(const std::string& path) const;
    void clear_requests();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace plivon::test
