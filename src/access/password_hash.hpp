#pragma once
// Owner passwords and staff PINs are kept as bcrypt hashes ("$2b$", cost 12,
// a fresh 16-byte salt). Hashing and checking take about a quarter of a
// second on purpose: routes that do either run on the blocking pool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::access {

inline constexpr int kPasswordHashCost = 12;

// PINs and passwords of this many bytes or more are refused before hashing:
// only the first 72 bytes would count, and the hashing library fails on them.
inline constexpr std::size_t kSecretLimit = 512;

// The refusal of a secret that is too long, "<field> must be shorter than
// 512 bytes", or nothing when it fits.
std::optional<std::string> secret_too_long(std::string_view field, std::string_view secret);

// The 60-character stored form, or the hashing error's text. Only the first
// 72 bytes count. A text holding a NUL byte is refused: the hash would cover
// only what stands before it. So is one of kSecretLimit bytes or more.
std::expected<std::string, std::string> hash_password(std::string_view text, int cost = kPasswordHashCost);

// Whether the text matches the stored hash (versions 2a, 2b, 2x and 2y; the
// cost is read from the hash). Anything that is not such a hash never
// matches. The comparison takes the same time wherever the hashes differ.
bool verify_password(std::string_view text, const std::string& stored_hash);

}  // namespace plivon::access
