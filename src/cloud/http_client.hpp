#pragma once
// The one HTTP client of the server's calls to the cloud API (libcurl).
//
// Shared by every holder of AppState and safe to use from any thread; each
// call blocks its thread until the answer is read, so callers run it on a
// blocking thread or a background task, never on an I/O thread, and never
// while holding a database connection or transaction.
//
// Every request is bounded by a whole-request time-out (30 s) and a connect
// time-out (10 s). TLS is verified against the system's certificate store.
// Redirects are followed (at most 10, http and https only); a bearer header
// is never forwarded to another host. Nothing is sent beyond the headers the
// caller gives (curl's default Accept and Expect headers are removed), apart
// from Host and Content-Length.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::cloud {

using Header = std::pair<std::string, std::string>;

struct HttpResponse {
    unsigned status = 0;
    // Header fields of the final response, in arrival order.
    std::vector<Header> headers;
    std::string body;

    bool is_success() const { return status >= 200 && status <= 299; }
    // The first field of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        // No answer: the connection, TLS or a time-out failed before a
        // status line arrived.
        send,
        // A status line arrived but the body could not be read whole.
        body,
    };
    // What went wrong, as far as the transfer tells: the connection could
    // not be made, the time ran out, the request could not be built (a bad
    // address), or it failed while being sent or read.
    enum class Failure { connect, timeout, build, send };
    Kind kind = Kind::send;
    std::string text;
    Failure failure = Failure::send;
    // The status of a reply whose body could not be read (Kind::body).
    unsigned status = 0;
    // The body was longer than the call's bound and was not read further.
    bool too_large = false;
    // The client's causes, outermost first: its own text, then the
    // transfer's detail when it has one.
    std::vector<std::string> causes;
};

// How much of a reply a call keeps in memory. Most replies of the cloud are
// small (a push's results, a token, a list of commands): they are held to the
// client's default bound, so that a hostile or broken reply cannot make the
// server buffer hundreds of megabytes. The calls whose replies carry many
// rows (a pull page, the outlet snapshot, the bill pull, the stock snapshot)
// ask for the large bound.
inline constexpr std::size_t kSmallReplyBytes = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t kLargeReplyBytes = std::size_t{256} * 1024 * 1024;
// A picture the cloud serves (an item's image or its thumbnails).
inline constexpr std::size_t kPictureReplyBytes = std::size_t{32} * 1024 * 1024;

// What a caller can do to a request under way: end it early (the shutdown
// of a waiting task), or give it a time-out or a reply bound of its own.
struct RequestControl {
    // Polled while the transfer runs; true aborts it (a send failure).
    std::function<bool()> cancelled;
    std::optional<std::chrono::milliseconds> request_timeout;
    std::optional<std::size_t> max_body_bytes;
};

class HttpClient {
public:
    struct Options {
        std::chrono::milliseconds request_timeout{30'000};
        std::chrono::milliseconds connect_timeout{10'000};
        // A longer answer is a body error rather than unbounded memory.
        std::size_t max_body_bytes = kSmallReplyBytes;
    };

    HttpClient();
    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request. `body` is sent as it stands; without one no body and
    // no Content-Type are sent.
    std::expected<HttpResponse, HttpError> request(std::string_view method, const std::string& url,
                                                   const std::vector<Header>& headers,
                                                   std::optional<std::string_view> body = std::nullopt) const;
    std::expected<HttpResponse, HttpError> request(std::string_view method, const std::string& url,
                                                   const std::vector<Header>& headers,
                                                   std::optional<std::string_view> body,
                                                   const RequestControl& control) const;

    std::expected<HttpResponse, HttpError> get(const std::string& url, const std::vector<Header>& headers = {}) const {
        return request("GET", url, headers);
    }
    // POST with "Content-Type: application/json" and the given body.
    std::expected<HttpResponse, HttpError> post_json(const std::string& url, std::string_view json_body,
                                                     std::vector<Header> headers = {}) const;

    Options options() const;
    // Applies to requests that start after the call.
    void set_options(Options options);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ("Authorization", "Bearer <token>").
Header bearer_header(std::string_view token);

// The status with its standard reason phrase: "401 Unauthorized",
// "599 <unknown status code>".
std::string status_line_text(unsigned status);

}  // namespace plivon::cloud
