#include "http/body_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include "http/message.hpp"
#include "json/reader.hpp"

namespace plivon::http {
namespace {

bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}': return false;
        default: return true;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Parses "type/subtype; param=value..." and returns type and subtype in
// lower case, or false when the text is not a media type.
bool parse_media_type(std::string_view text, std::string& type, std::string& subtype) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) {
            if (c != '\t') return false;
        }
    }
    std::size_t i = 0;
    while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 0 || i >= text.size() || text[i] != '/') return false;
    type = lower(text.substr(0, i));
    const std::size_t sub_start = ++i;
    while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
    if (i == sub_start) return false;
    subtype = lower(text.substr(sub_start, i - sub_start));
    // Parameters: ; name=value (token or quoted string).
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == text.size()) break;
        if (text[i] != ';') return false;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == text.size()) break;
        const std::size_t name_start = i;
        while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
        if (i == name_start || i >= text.size() || text[i] != '=') return false;
        ++i;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\') ++i;
                ++i;
            }
            if (i >= text.size()) return false;
            ++i;
        } else {
            const std::size_t value_start = i;
            while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
            if (i == value_start) return false;
        }
    }
    return true;
}

}  // namespace

bool has_json_content_type(const Request& request) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    std::string type, subtype;
    if (!parse_media_type(*value, type, subtype)) return false;
    if (type != "application") return false;
    if (subtype == "json") return true;
    const auto plus = subtype.rfind('+');
    return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

std::optional<Response> check_json_body_preconditions(const Request& request) {
    if (!has_json_content_type(request)) {
        return Response::text(415, "Expected request with `Content-Type: application/json`");
    }
    if (request.body_too_large) return body_too_large_refusal();
    return std::nullopt;
}

Response body_too_large_refusal() {
    Response r = Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return r;
}

Response json_read_refusal(const json::ReadError& error) {
    if (error.category == json::ErrorCategory::data) {
        return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
    }
    return Response::text(400, "Failed to parse the request body as JSON: " + error.to_string());
}

}  // namespace plivon::http
