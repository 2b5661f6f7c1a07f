#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plivon::base {

// base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no other alphabet, no stray low bits in the last
// character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace plivon::base
