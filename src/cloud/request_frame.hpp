#pragma once
// The frame every cloud call shares: the readable text of a request that got
// no answer, the optional context headers, and the error body of the
// cloud's device endpoints.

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

// The error body of the cloud's device endpoints. Both members default to
// the empty text; an unreadable body gives both empty.
struct CloudError {
    std::string error;
    std::string message;
};
CloudError parse_cloud_error(std::string_view body);

}  // namespace plivon::cloud
