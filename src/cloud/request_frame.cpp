/*
 * Turns the parts of a cloud call that went wrong, and the small pieces of its address and
 * headers, into text that can be sent, logged or shown. For a request without an answer,
 * network_error_text combines the host from request_host with the causes from error_detail. For an
 * answer that refuses, reply_error_text and parse_cloud_error pass what the cloud wrote through
 * cloud_text. The functions keep no state between calls.
 */
#include "cloud/request_frame.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"

namespace plivon::cloud {
namespace {

constexpr std::size_t kDetailChars = 200;
// The literals in network_error_text that start with these words must keep doing so, since
// is_network_failure compares nothing else.
constexpr std::string_view kNetworkFailurePrefix = "Network failure";

// The first `chars` characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
    // Counts a lead byte together with its continuation bytes (10xxxxxx), so a character is never
    // split: for "é1" and one character, cut ends at 2.
    std::size_t cut = 0;
    for (std::size_t n = 0; cut < text.size() && n < chars; ++n) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    return text.substr(0, cut);
}

}  // namespace

std::string path_segment(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // The unsigned value matters for bytes from 0x80 up: a negative char would give a wrong
        // index into kHex after the shift.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out += c;
        } else {
            // A slash (0x2F) gives "%2F": high half 2, low half F.
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    // "." and ".." stay segments of their own kind even when unreserved.
    if (out == "." || out == "..") {
        std::string dots;
        for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

std::string request_host(std::string_view url) {
    // The user info, port, path and query stay out of the error text, as the host alone is
    // returned.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->host().empty()) return "cloud";
    return std::string(parsed->host());
}

std::string error_detail(const std::vector<std::string>& causes) {
    std::string joined;
    // Points into `causes`, which outlives the loop. An empty cause does not reset it, so "a", "",
    // "a" gives "a", while "a", "b", "a" keeps all three.
    std::string_view last;
    bool any = false;
    for (const auto& cause : causes) {
        if (cause.empty() || (any && cause == last)) continue;
        if (any) joined += ": ";
        joined += cause;
        last = cause;
        any = true;
    }
    if (!any) return "no further detail";
    // Must come before the count and the cut, because first_chars relies on valid UTF-8. The
    // ellipsis comes on top of the 200 characters.
    std::string text = base::utf8_lossy(joined);
    if (base::utf8_char_count(text) <= kDetailChars) return text;
    return std::string(first_chars(text, kDetailChars)) + "…";
}

std::string network_error_text(std::string_view url, const HttpError& error) {
    const std::string host = request_host(url);
    const std::string detail = error_detail(error.causes);
    switch (error.failure) {
        case HttpError::Failure::connect: return "Network failure — could not connect to " + host + " (" + detail + ")";
        case HttpError::Failure::timeout: return "Network failure — " + host + " timed out (" + detail + ")";
        // Lacks the network prefix: a request that could not be built was not sent, so
        // is_network_failure answers false for it.
        case HttpError::Failure::build: return "Request to " + host + " could not be built (" + detail + ")";
        case HttpError::Failure::send: break;
    }
    return "Network failure — request to " + host + " did not complete (" + detail + ")";
}

bool is_network_failure(std::string_view text) { return text.starts_with(kNetworkFailurePrefix); }

void insert_sync_header(std::vector<Header>& headers, std::string_view name, std::string_view value) {
    const std::string_view trimmed = base::trim_white_space(value);
    if (trimmed.empty()) return;
    // Bytes from 0x80 up pass. The debug line names the header but leaves its value out.
    for (const unsigned char c : trimmed) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            log::debug(log::target::kSync,
                       "skipping sync context header: value is not a valid header value (header={})", name);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(trimmed));
}

std::string cloud_text(std::string_view text, std::size_t max_bytes) {
    // Cut first: a secret cut short is still a secret, and the cut text is
    // all that stands in the line.
    if (text.size() > max_bytes) {
        // text[cut] is the first byte dropped; while it is a continuation byte, the cut moves back
        // to the start of that character. "abcé" with max_bytes 4 becomes "abc".
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    return base::redact_secrets(base::utf8_lossy(text));
}

std::string reply_error_text(unsigned status, std::string_view body, std::size_t max_bytes) {
    std::string text = status_line_text(status);
    if (body.empty()) return text;
    return text + ": " + cloud_text(body, max_bytes);
}

CloudError parse_cloud_error(std::string_view body) {
    CloudError out;
    // Duplicate keys make the body unreadable, as a wrong type does. The
    // body was already bounded by the call that read it.
    auto parsed = parse_reply_object(body, large_reply_limits());
    if (!parsed) return out;
    // Collected apart from `out`, so a wrong type in either member returns both empty, even when
    // the other was already read.
    std::string error;
    std::string message;
    for (const auto& [key, value] : parsed->items()) {
        if (key != "error" && key != "message") continue;
        if (!value.is_string()) return out;
        (key == "error" ? error : message) = value.get<std::string>();
    }
    out.error = cloud_text(error);
    out.message = cloud_text(message);
    return out;
}

}  // namespace plivon::cloud
