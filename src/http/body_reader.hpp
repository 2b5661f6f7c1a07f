#pragma once
// Reading a JSON request body into a record, with the plain-text refusals
// clients know: 415 without a JSON content type, 413 over the size limit,
// 400 for text that is not JSON, 422 for JSON of the wrong shape.

#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "json/reader.hpp"

namespace plivon::http {

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{2} * 1024 * 1024;
inline constexpr std::size_t kImageBodyLimit = std::size_t{10} * 1024 * 1024;

// True when the Content-Type is application/json or application/<x>+json.
bool has_json_content_type(const Request& request);

// The refusals that come before parsing: 415 and 413 (nullopt: go on).
std::optional<Response> check_json_body_preconditions(const Request& request);

// The refusal for a failed read: 400 for syntax, 422 for shape.
Response json_read_refusal(const json::ReadError& error);

// 413 for a body over the route's limit.
Response body_too_large_refusal();

template <typename T>
std::expected<T, Response> read_json_body(const Request& request) {
    if (auto refusal = check_json_body_preconditions(request)) return std::unexpected(std::move(*refusal));
    auto parsed = json::read<T>(request.body);
    if (!parsed) return std::unexpected(json_read_refusal(parsed.error()));
    return std::move(*parsed);
}

}  // namespace plivon::http
