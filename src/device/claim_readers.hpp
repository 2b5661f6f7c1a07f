#pragma once
// Readers of the claims of a bearer token that the cloud issued (an owner's
// cloud sign-in token or this terminal's device token).
//
// They decode; they never verify: no signature is checked, and no reader
// fails. Malformed input gives each reader's "absent" answer. Pure functions,
// safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plivon::device {

// The claims set (the token's second segment) as a JSON value of any kind.
std::optional<nlohmann::json> decode_token_claims(std::string_view token);

// True when the claims are an object whose "typ" is exactly "device".
bool is_device_token(std::string_view token);

// The claims' "business_id" when it is a non-empty string (not trimmed).
std::optional<std::string> token_business_id(std::string_view token);

// exp - now (Unix seconds), when "exp" is an integer in the signed 64-bit
// range; negative once expired.
std::optional<std::int64_t> token_seconds_left(std::string_view token, std::int64_t now);

// True when exp - now < hours * 3600. A token whose "exp" cannot be read
// counts as expiring. This reader decodes the segment its own, more lenient
// way (standard base64 characters and padding are accepted too).
bool token_expires_within(std::string_view token, std::int64_t hours, std::int64_t now);

}  // namespace plivon::device
