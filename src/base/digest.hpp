#pragma once
// Message digests.

#include <string>
#include <string_view>

namespace plivon::base {

// The SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace plivon::base
