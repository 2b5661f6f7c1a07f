#pragma once
// Small text helpers shared across the server.

#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::base {

// Length of the longest prefix of `s` that is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }
// Replaces ill-formed sequences with U+FFFD.
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, std::uint32_t code_point);
// Characters (Unicode scalar values) of well-formed UTF-8: its bytes that
// are not continuation bytes.
std::size_t utf8_char_count(std::string_view s);

// Byte length of the Unicode White_Space character at s[i] (UTF-8), or 0.
std::size_t white_space_length_at(std::string_view s, std::size_t i);
// Trims Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view s);

// ASCII white space trimming (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view s);

// A string in double quotes with \t \r \n \\ \" \0 escaped and other control
// characters as \u{..}: how diagnostics quote a value.
std::string debug_quoted(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);

}  // namespace plivon::base
