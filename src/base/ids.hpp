#pragma once
// Identifiers the server makes.

#include <cstddef>
#include <string>

namespace plivon::base {

// A random version 4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// Fills `out` from a cryptographically secure generator.
void random_bytes(unsigned char* out, std::size_t count);

// `count` bytes from a cryptographically secure generator, as lower-case hex.
std::string random_hex(std::size_t count);

}  // namespace plivon::base
