#pragma once
// The frame every cloud call shares: the readable text of a request that got
// no answer, the optional context headers, and the error body of the
// cloud's device endpoints.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_client.hpp"

namespace plivon::cloud {

// The host of an address; "cloud" when it has none or cannot be read.
std::string request_host(std::string_view url);

// The causes joined by ": " (empty ones and a repeat of the one before left
// out), cut to 200 characters with "…"; "no further detail" without any.
std::string error_detail(const std::vector<std::string>& causes);

// One line naming the host and the kind of failure. Every request that got
// no answer reads "Network failure — ...": the sync worker tells an outage
// from a refusal by that prefix.
std::string network_error_text(std::string_view url, const HttpError& error);

// True for a text made by network_error_text for a request that got no
// answer (its first 15 bytes).
bool is_network_failure(std::string_view text);

// Adds the header with the value trimmed of white space; leaves it out when
// nothing remains, or (with a debug line naming the header) when the value
// holds a control character other than TAB.
void insert_sync_header(std::vector<Header>& headers, std::string_view name, std::string_view value);

// A value placed as one segment of a cloud address: every byte but ASCII
// letters, digits and "-._~" percent-encoded, so an id can neither leave its
// segment ("/", "..") nor add a query.
std::string path_segment(std::string_view value);

// A text the cloud sent (an error body, a message in a reply, a socket
// message) as it may go into a log line, a sync-log line or an error text
// that is kept or shown: at most `max_bytes` of it (cut back to a character
// boundary), bytes that are not UTF-8 replaced, and the values of the
// secrets it quotes (a password, PIN, token or device secret, in any of the
// forms a request or a JSON text writes them) redacted. A cloud that quotes
// the request it refuses must not put the sign-in's password into the log:
// every text of the cloud passes here before it is logged or kept.
std::string cloud_text(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// The reply of a failed call in words: "<status line>: <cloud_text(body)>",
// the status line alone when the body is empty.
std::string reply_error_text(unsigned status, std::string_view body, std::size_t max_bytes = std::string_view::npos);

// The error body of the cloud's device endpoints. Both members default to
// the empty text; an unreadable body gives both empty. Both are cloud texts
// (cloud_text), ready for a log line or an error text.
struct CloudError {
    std::string error;
    std::string message;
};
CloudError parse_cloud_error(std::string_view body);

}  // namespace plivon::cloud
