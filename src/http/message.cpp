/*
 * Builds the canned replies and does the lookups that header, parameter and path handling rest on.
 * Header access goes through `iequals`, while route parameters compare byte for byte. The text and
 * JSON builders both funnel into `Response::bytes`. Lookups hand out views into the stored
 * strings, so such a view lasts no longer than the entry it came from.
 */
#include "http/message.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace plivon::http {

// Header names and codings are ASCII tokens: folded as ASCII, whatever the
// process's locale, which the C library would be asked for every byte.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Overwrites the first match in place, keeping its position and the spelling of its name; later
// fields of the same name stay as they are.
void Headers::set(std::string_view name, std::string value) {
    for (auto& [n, v] : fields_) {
        if (iequals(n, name)) {
            v = std::move(value);
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return std::string_view(v);
    }
    // Lets callers tell a missing field from one whose value is empty.
    return std::nullopt;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& p : params) {
        if (p.name == name) return std::string_view(p.value);
    }
    return std::nullopt;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    return bytes(status, std::string(kContentTypeText), std::move(body));
}

Response Response::json(unsigned status, std::string body) {
    return bytes(status, std::string(kContentTypeJson), std::move(body));
}

Response Response::bytes(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

std::optional<std::string> percent_decode_path_segment(std::string_view raw) {
    auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must lie inside the segment: "%41" has size 3 and passes at i = 0, "%4" has
        // size 2 and fails.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hex(raw[i + 1]);
        const int lo = hex(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole output, because one character may span several escapes: "%C3%A9" is
    // valid only once both bytes are in place.
    if (!base::is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace plivon::http
