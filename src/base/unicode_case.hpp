#pragma once
// Full Unicode case mapping of UTF-8 text (the root locale's rules: "ß"
// upper-cases to "SS", "İ" lower-cases to "i̇"). Ill-formed UTF-8 is mapped
// after its bad sequences are replaced with U+FFFD.

#include <string>
#include <string_view>

namespace plivon::base {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace plivon::base
