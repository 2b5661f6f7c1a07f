/*
 * Checks, repairs, counts and trims UTF-8 byte by byte, and writes bytes out as quoted text or
 * hexadecimal. Every function works on its arguments alone and keeps no state between calls. The
 * validity check walks a text through one strict sequence decoder, while the lossy repair applies
 * the same limits through byte ranges, so that it also knows where a broken sequence stops. The
 * trimming functions return views into the caller's bytes, which must outlive them.
 */
#include "base/text.hpp"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::base {
namespace {

// Length of the well-formed sequence starting at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    // The caller keeps i below s.size(). Bytes are read as unsigned, since a plain char may be
    // negative from 0x80 up.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start a two-byte form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values past U+10FFFF: ED
    // A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000, and both give 0.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

}  // namespace

std::size_t utf8_char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::size_t utf8_valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = sequence_length(s, i);
        // Stops at the start of the bad sequence, so "a" followed by a cut-off E2 82 gives 1.
        if (len == 0) return i;
        i += len;
    }
    return i;
}

std::string utf8_lossy(std::string_view s) {
    // Each maximal ill-formed subpart becomes one U+FFFD.
    std::string out;
    // Only a first guess: a single stray byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int need;
        // Range allowed for the second byte. E0, ED, F0 and F4 narrow it to shut out overlong
        // forms, surrogates and values past U+10FFFF; later bytes may be any continuation byte.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if (c == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (c == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else {
            out.append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        if (j < n && static_cast<unsigned char>(s[j]) >= lo && static_cast<unsigned char>(s[j]) <= hi) {
            ++j;
            ++got;
            while (got < need && j < n && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) {
                ++j;
                ++got;
            }
        }
        if (got == need) out.append(s.substr(i, j - i));
        else out.append("\xEF\xBF\xBD");
        // The byte that broke the sequence is not consumed but read afresh: E2 82 41 becomes one
        // U+FFFD and then "A".
        i = j;
    }
    return out;
}

// Does no range check, so the caller passes a scalar value. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t white_space_length_at(std::string_view t, std::size_t i) {
    if (i >= t.size()) return 0;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const std::size_t left = t.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    // Guards the reads of b(2) below.
    if (left < 3) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;                                              // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (const auto n = white_space_length_at(s, 0)) s.remove_prefix(n);
    for (;;) {
        // The last character starts at most three bytes before the end.
        std::size_t n = 0;
        // Steps back over continuation bytes to the last character's lead. Three bytes suffice, as
        // no White_Space character is longer; a four-byte character leaves n at 0 and ends the
        // trimming.
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            if ((static_cast<unsigned char>(s[s.size() - len]) & 0xc0) == 0x80) continue;
            // The blank must reach exactly to the end: in C2 A0 80 it covers two of three bytes,
            // so nothing is cut.
            if (white_space_length_at(s, s.size() - len) == len) n = len;
            break;
        }
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\0': out += "\\0"; break;
            default:
                // Bytes from 0x80 up fail this test because c is unsigned, so UTF-8 passes through
                // unchanged.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High digit first, always two per byte: 0x0a gives "0a".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

}  // namespace plivon::base
