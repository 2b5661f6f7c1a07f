/*
 * Runs blocking HTTP requests on libcurl easy handles drawn from a small pool. A request copies
 * the options, borrows a handle, points curl at a Transfer on its own stack, performs, detaches
 * and returns the handle, then turns the Transfer into a response or an error. The callbacks run
 * inside curl_easy_perform on the calling thread, so the Transfer needs no lock. The mutex guards
 * only the options and the list of idle handles and is not held during a transfer, so requests can
 * run side by side.
 */
#include "cloud/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::cloud {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What the callbacks gather for one request. It lives on the stack of request(), so curl's
// pointers to it are good only during that call.
struct Transfer {
    std::string body;
    std::vector<Header> headers;
    std::size_t max_body = 0;
    bool too_large = false;
};

// The bound counts the bytes gathered so far: with a max_body of 10, a body of exactly 10 passes
// and the chunk that would make it 11 is dropped whole. curl reports the abort as a plain write
// error, so too_large is what tells request() the real cause.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100 Continue): keep only the last.
        t->headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

// curl calls this from time to time during the transfer, also while no data moves. A non-zero
// return aborts it, and failure_of then reports the abort as send.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
    const auto* control = static_cast<const RequestControl*>(user);
    return control->cancelled && control->cancelled() ? 1 : 0;
}

HttpError::Failure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR: return HttpError::Failure::connect;
        // curl gives this one code for the connect time-out and the whole-request time-out alike,
        // so the two are not told apart.
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Failure::timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Failure::build;
        default: return HttpError::Failure::send;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's global set-up must come before the first handle and may not race with itself on older
// libraries, so all clients in the process share one call.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The view points into this response and is good only while the response lives and its headers
// stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    mutable std::mutex mutex;
    Options options;
    // Idle handles keep their connection caches between requests.
    mutable std::vector<CURL*> idle;

    // Frees the idle handles only. A borrowed one is not in the list, so no request may still be
    // running when the client is destroyed.
    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() const {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle returned last goes out first, as its connections are the likeliest to
                // be still open.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) const {
        // The reset clears the options, including pointers into the finished request, but keeps
        // live connections and the DNS cache, which is what pooling is for. It needs no lock,
        // since the handle still belongs to this thread.
        curl_easy_reset(h);
        std::lock_guard lock(mutex);
        // Bounds what stays idle, not how many requests run: with 12 at once, 12 handles exist,
        // and up to 8 are kept afterwards.
        if (idle.size() < 8) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->options = options;
}

HttpClient::~HttpClient() = default;

HttpClient::Options HttpClient::options() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->options;
}

void HttpClient::set_options(Options options) {
    std::lock_guard lock(impl_->mutex);
    impl_->options = options;
}

std::expected<HttpResponse, HttpError> HttpClient::request(std::string_view method, const std::string& url,
                                                           const std::vector<Header>& headers,
                                                           std::optional<std::string_view> body) const {
    return request(method, url, headers, body, RequestControl{});
}

std::expected<HttpResponse, HttpError> HttpClient::request(std::string_view method, const std::string& url,
                                                           const std::vector<Header>& headers,
                                                           std::optional<std::string_view> body,
                                                           const RequestControl& control) const {
    // A copy, so a set_options from another thread does not alter a request under way, and the
    // control's own values affect this call alone.
    Options options = this->options();
    if (control.request_timeout) options.request_timeout = *control.request_timeout;
    if (control.max_body_bytes) options.max_body_bytes = *control.max_body_bytes;
    CURL* h = impl_->take();
    if (h == nullptr) return std::unexpected(HttpError{HttpError::Kind::send, "could not create an HTTP handle"});

    Transfer transfer;
    transfer.max_body = options.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append returns the head of the list, which is new on the first call, so ownership
    // is given up for the call and taken back with its result.
    auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Content-Type")) has_content_type = true;
        add(std::string(name).append(": ").append(value));
    }
    // curl's own defaults that the cloud must not receive.
    add("Accept:");
    add("Expect:");
    // A name with nothing after the colon makes curl leave that header out. Without this line curl
    // would label a POST body as form data.
    if (!has_content_type) add("Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Without this curl may use signals to time out name lookups, which does not work in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // To curl a zero here means no time limit, not an immediate time-out.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (control.cancelled) {
        // Progress calls are off by default, so without this the cancel function would not be
        // polled.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &control);
    }

    const std::string method_text(method);
    if (method_text == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_text == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method_text == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Replaces only the verb curl sends. With a body the request is otherwise handled as a
        // POST, without one as a GET.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (body) {
        // curl does not copy the body, so the caller's bytes must stay in place until
        // curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // The size is set just above, so curl does not look for a terminator.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    } else if (method_text == "POST") {
        // A POST without data would make curl read a body through its read callback, by default
        // from standard input. An empty one sends a length of 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    const CURLcode rc = curl_easy_perform(h);
    // Read before the handle goes back, since another thread may take it right after. The status
    // stays 0 when no status line arrived.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle points at the local buffers; detach before it is pooled.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    impl_->give_back(h);

    if (rc != CURLE_OK) {
        std::string text = curl_easy_strerror(rc);
        std::vector<std::string> causes{text};
        // The size message replaces curl's text, which would speak of a failed write. Otherwise
        // text joins curl's message and its detail with ": ", while causes holds them as separate
        // entries.
        if (transfer.too_large) {
            text = "response body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
            causes = {text};
        } else if (error_buffer[0] != '\0') {
            text += ": ";
            text += error_buffer;
            causes.emplace_back(error_buffer);
        }
        // A refused connection leaves status 0 and gives send; a 200 whose body passes the bound
        // gives body, with status 200 and too_large set.
        const auto kind = status > 0 ? HttpError::Kind::body : HttpError::Kind::send;
        HttpError error{kind, std::move(text)};
        error.failure = failure_of(rc);
        if (kind == HttpError::Kind::body) error.status = static_cast<unsigned>(status);
        error.too_large = transfer.too_large;
        error.causes = std::move(causes);
        return std::unexpected(std::move(error));
    }
    HttpResponse response;
    response.status = static_cast<unsigned>(status);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

std::expected<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, std::string_view json_body,
                                                             std::vector<Header> headers) const {
    // Added without looking at the caller's list, so that list must not hold a Content-Type of its
    // own.
    headers.emplace_back("Content-Type", "application/json");
    return request("POST", url, headers, json_body);
}

Header bearer_header(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

std::string status_line_text(unsigned status) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string text = std::to_string(status) + " ";
    // Beast returns this marker for a code it does not know; it is swapped for the wording
    // promised to callers.
    if (reason == "<unknown-status>") {
        text += "<unknown status code>";
    } else {
        text.append(reason.data(), reason.size());
    }
    return text;
}

}  // namespace plivon::cloud
