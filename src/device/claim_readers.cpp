/*
 * Decodes the second dot-separated segment of a token into JSON and answers questions about its
 * claims. decode_token_claims cuts out and decodes the segment, and is_device_token,
 * token_business_id and token_seconds_left build on it, while token_expires_within splits and
 * decodes for itself with decode_standard_base64. Both paths meet in parse_json and, for the
 * expiry, in read_exp. No state is kept between calls, so each call decodes the token afresh.
 */
#include "device/claim_readers.hpp"
#include "base/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plivon::device {
namespace {

// With exceptions turned off, nlohmann reports bad input as a discarded value, which becomes none
// here. The text null is valid JSON and gives a value, so callers still have to check for an
// object.
std::optional<nlohmann::json> parse_json(std::string_view bytes) {
    auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// "exp" as a signed 64-bit integer; a real number or an integer out of range
// counts as none.
std::optional<std::int64_t> read_exp(const nlohmann::json& claims) {
    if (!claims.is_object()) return std::nullopt;
    const auto it = claims.find("exp");
    if (it == claims.end()) return std::nullopt;
    // The library parses a non-negative integer as unsigned and also counts it as
    // is_number_integer, so this test has to come first. 9223372036854775808, one above the signed
    // maximum, would otherwise turn negative and look long expired.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Standard base64 (RFC 4648 section 4) with canonical padding.
std::optional<std::string> decode_standard_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const std::string_view data = text.substr(0, text.size() - padding);
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        const int v = value_of(c);
        if (v < 0) return std::nullopt;  // includes an '=' that is not padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Six bits come in per character and a byte leaves once eight are held; bits shifted off
        // the top of acc were written out before. For "TWE=" the values 19, 22 and 4 give 18 bits:
        // the bytes "Ma" and two bits left over.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // One data character in the last group cannot encode a byte.
    if (data.size() % 4 == 1) return std::nullopt;
    // Left-over bits must be zero, so that a byte string has one accepted spelling: "TWE=" passes,
    // while "TWF=" leaves 01 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<nlohmann::json> decode_token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view part = token.substr(first + 1);
    if (const auto second = part.find('.'); second != std::string_view::npos) part = part.substr(0, second);
    while (!part.empty() && part.back() == '=') part.remove_suffix(1);
    const auto bytes = base::base64url_decode(part);
    if (!bytes || bytes->empty()) return std::nullopt;
    return parse_json(*bytes);
}

bool is_device_token(std::string_view token) {
    const auto claims = decode_token_claims(token);
    if (!claims || !claims->is_object()) return false;
    const auto it = claims->find("typ");
    // get_ref throws on another type, so is_string has to be asked first.
    return it != claims->end() && it->is_string() && it->get_ref<const std::string&>() == "device";
}

std::optional<std::string> token_business_id(std::string_view token) {
    const auto claims = decode_token_claims(token);
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto it = claims->find("business_id");
    if (it == claims->end() || !it->is_string()) return std::nullopt;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<std::int64_t> token_seconds_left(std::string_view token, std::int64_t now) {
    const auto claims = decode_token_claims(token);
    if (!claims) return std::nullopt;
    const auto exp = read_exp(*claims);
    if (!exp) return std::nullopt;
    // Held to the 64-bit range instead of wrapping round on absurd values.
    const __int128 left = static_cast<__int128>(*exp) - now;
    if (left > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (left < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(left);
}

bool token_expires_within(std::string_view token, std::int64_t hours, std::int64_t now) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return true;
    std::string segment(parts[1]);
    // Pads to a multiple of four: six characters get two signs, seven get one. Five would get
    // three, which the decoder refuses, so such a token counts as expiring.
    if (segment.size() % 4 != 0) segment.append(4 - segment.size() % 4, '=');
    for (char& c : segment) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    const auto bytes = decode_standard_base64(segment);
    if (!bytes || bytes->empty()) return true;
    const auto claims = parse_json(*bytes);
    if (!claims) return true;
    const auto exp = read_exp(*claims);
    if (!exp) return true;
    // Compare in 128 bits so that neither side can overflow.
    const __int128 left = static_cast<__int128>(*exp) - now;
    const __int128 window = static_cast<__int128>(hours) * 3600;
    // The bound is strict: with 24 hours the window is 86400, so 86400 seconds left gives false
    // and 86399 gives true.
    return left < window;
}

}  // namespace plivon::device
