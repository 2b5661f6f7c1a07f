#pragma once
// A small blocking HTTP/1.1 client for tests, over loopback only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plivon::test {

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // One request on the client's keep-alive connection (re-opened when the
    // server closed it).
    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                         const HeaderList& headers = {});
    HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
        return request("GET", target, {}, headers);
    }
    HttpResponse post_json(const std::string& target, const std::string& body, HeaderList headers = {});
    HttpResponse put_json(const std::string& target, const std::string& body, HeaderList headers = {});

    // Sends raw bytes on a fresh connection and returns everything the server
    // answered until it closed the connection or `timeout_ms` passed.
    std::string raw(const std::string& bytes, int timeout_ms = 2000);

    // Adds "Authorization: Bearer <token>" to every request.
    void set_bearer(std::optional<std::string> token) { bearer_ = std::move(token); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<std::string> bearer_;
};

}  // namespace plivon::test
