#include "telemetry/scrub.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace plivon::telemetry {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool in_spans(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t i) {
    for (const auto& [a, b] : spans) {
        if (i >= a && i < b) return true;
        if (a > i) break;
    }
    return false;
}

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_digit); }

bool sensitive_groups(char separator, const std::vector<std::size_t>& groups) {
    if (separator == '-') {
        if (groups == std::vector<std::size_t>{3, 3, 4}) return true;
        if (groups == std::vector<std::size_t>{4, 4, 4}) return true;
        if (groups == std::vector<std::size_t>{4, 6, 5}) return true;
        if (groups == std::vector<std::size_t>{4, 4, 4, 4}) return true;
        return false;
    }
    if (groups.size() >= 3 && std::all_of(groups.begin(), groups.end(), [](std::size_t g) { return g >= 2 && g <= 4; }))
        return true;
    if (groups.size() >= 2 && std::all_of(groups.begin(), groups.end(), [](std::size_t g) { return g >= 5; }))
        return true;
    return false;
}

std::string pass_grouped_numbers(std::string_view text) {
    const auto spans = find_uuid_spans(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i]) || (i > 0 && is_word(text[i - 1])) || in_spans(spans, i)) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::vector<std::size_t> groups;
        char separator = 0;
        std::size_t pos = i;
        for (;;) {
            const std::size_t start = pos;
            while (pos < text.size() && is_digit(text[pos])) ++pos;
            groups.push_back(pos - start);
            if (pos + 1 < text.size() && (text[pos] == '-' || text[pos] == ' ') && is_digit(text[pos + 1]) &&
                (separator == 0 || separator == text[pos])) {
                separator = text[pos];
                ++pos;
                continue;
            }
            break;
        }
        const std::size_t e = pos;
        if (groups.size() == 1) {
            out.append(text.substr(i, e - i));
            i = e;
            continue;
        }
        if (sensitive_groups(separator, groups) && (e == text.size() || !is_word(text[e]))) {
            out.append(kRedacted);
            i = e;
            continue;
        }
        out.append(text.substr(i, groups.front()));
        i += groups.front();
    }
    return out;
}

std::string pass_long_runs(std::string_view text) {
    const auto spans = find_uuid_spans(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end - i >= 7 && !in_spans(spans, i)) out.append(kRedacted);
        else out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string pass_keyed_values(std::string text) {
    for (std::string_view key : {std::string_view("email"), std::string_view("phone")}) {
        std::size_t search = 0;
        for (;;) {
            const std::size_t found = text.find(key, search);
            if (found == std::string::npos) break;
            std::size_t p = found + key.size();
            if (p < text.size() && text[p] == '"') ++p;
            if (p >= text.size() || (text[p] != '=' && text[p] != ':')) {
                search = found + key.size();
                continue;
            }
            const bool colon = text[p] == ':';
            ++p;
            if (colon) {
                while (p < text.size() && text[p] == ' ') ++p;
            }
            if (p < text.size() && text[p] == '"') ++p;
            const std::size_t value_start = p;
            std::size_t value_end = p;
            while (value_end < text.size()) {
                const char c = text[value_end];
                if (c == '"' || c == ')' || c == ',' || c == ']' || c == '}') break;
                if (base::white_space_length_at(text, value_end) > 0) break;
                ++value_end;
            }
            if (value_end == value_start) {
                search = found + key.size();
                continue;
            }
            if (std::string_view(text).substr(value_start, kRedacted.size()) != kRedacted) {
                text.replace(value_start, value_end - value_start, kRedacted);
            }
            search = value_start + kRedacted.size();
        }
    }
    return text;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_uuid_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_hex(text[i]) && text[i] != '-') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (is_hex(text[end]) || text[end] == '-')) ++end;
        if (end - i == 36) {
            bool ok = true;
            for (std::size_t k = 0; k < 36 && ok; ++k) {
                const bool hyphen_place = k == 8 || k == 13 || k == 18 || k == 23;
                ok = hyphen_place ? text[i + k] == '-' : is_hex(text[i + k]);
            }
            if (ok) spans.emplace_back(i, end);
        }
        i = end;
    }
    return spans;
}

std::string scrub_log_text(std::string_view text) {
    std::string out(text);
    if (has_digit(out)) out = pass_grouped_numbers(out);
    if (has_digit(out)) out = pass_long_runs(out);
    return pass_keyed_values(std::move(out));
}

std::string truncate_log_message(std::string_view text) {
    if (text.size() <= 4096) return std::string(text);
    std::size_t n = 4082;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string out(text.substr(0, n));
    out += "\xE2\x80\xA6[truncated]";
    return out;
}

}  // namespace plivon::telemetry
