/*
 * Splits a raw query into decoded pairs and converts single values to numbers or booleans for the
 * `read_query` template. Splitting happens on the raw text and decoding afterwards, so an escaped
 * '&' or '=' stays inside its key or value. Conversion failures travel as an `IntProblem` and
 * become message text at the edge, in `parse_u32` and `parse_i64`.
 */
#include "http/query_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace plivon::http {
namespace {

// Returns -1 for anything that is not a hex digit, so callers must test the sign before using the
// result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one key or value: '+' is a space; a '%' without two hex
// digits after it stays as it is.
std::string form_decode(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            bytes.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Repaired after all escapes are joined, since a character of several bytes arrives as several
    // escapes.
    return base::utf8_lossy(bytes);
}

enum class IntProblem { empty, invalid_digit, too_large, too_small };

std::string message(IntProblem p) {
    switch (p) {
        case IntProblem::empty: return "cannot parse integer from empty string";
        case IntProblem::invalid_digit: return "invalid digit found in string";
        case IntProblem::too_large: return "number too large to fit in target type";
        case IntProblem::too_small: return "number too small to fit in target type";
    }
    return {};
}

// Integer parsing with the same outcomes, in the same order of checks, as
// the standard integer parser the clients were written against: digits are
// checked one by one and overflow is noticed at the digit that causes it.
template <typename Int>
std::expected<Int, IntProblem> parse_int(std::string_view s) {
    if (s.empty()) return std::unexpected(IntProblem::empty);
    bool negative = false;
    // A sign alone is a bad digit, not an empty number.
    if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return std::unexpected(IntProblem::invalid_digit);
    if (s[0] == '+') {
        // For unsigned types a '-' is not stripped, so "-5" fails in the loop as an invalid digit
        // instead of being too small.
        s.remove_prefix(1);
    } else if (s[0] == '-' && std::is_signed_v<Int>) {
        negative = true;
        s.remove_prefix(1);
    }
    // Negative numbers are built by subtracting digits, so the lowest value of the type parses
    // although its positive counterpart would not fit.
    Int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(IntProblem::invalid_digit);
        const Int digit = static_cast<Int>(c - '0');
        if (__builtin_mul_overflow(value, Int{10}, &value))
            return std::unexpected(negative ? IntProblem::too_small : IntProblem::too_large);
        // For 32 bits, "4294967296" reaches 4294967290 after the multiplication, and adding the 6
        // overflows: too large.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
            return std::unexpected(negative ? IntProblem::too_small : IntProblem::too_large);
    }
    return value;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Skips the gaps in "a=1&&b=2" and a trailing '&'.
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        // A bare key counts as given with an empty value, the same as "key=".
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string());
        } else {
            // Only the first '=' separates: "a=b=c" is key "a" with value "b=c".
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::map<std::string, std::string> query_to_map(std::string_view query) {
    std::map<std::string, std::string> out;
    // Assignment, unlike insertion, lets a later pair replace an earlier one: "a=1&a=2" keeps "2".
    for (auto& [k, v] : parse_query_pairs(query)) out[std::move(k)] = std::move(v);
    return out;
}

namespace query_detail {

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    auto r = parse_int<std::uint32_t>(text);
    if (!r) return std::unexpected(message(r.error()));
    return *r;
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    auto r = parse_int<std::int64_t>(text);
    if (!r) return std::unexpected(message(r.error()));
    return *r;
}

// Exact match: "1", "True" and an empty value are refused.
std::expected<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace query_detail
}  // namespace plivon::http
