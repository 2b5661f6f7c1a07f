#include "base/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace plivon::base {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }
bool is_key_char(char c) { return is_word(c) || c == '-'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The words of a key: split at '_' and '-' and where a lower-case letter
// meets an upper-case one (pinHash, deviceSecret).
std::vector<std::string> key_words(std::string_view key) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c == '_' || c == '-') {
            if (!words.back().empty()) words.emplace_back();
            continue;
        }
        if (c >= 'A' && c <= 'Z' && i > 0 && key[i - 1] >= 'a' && key[i - 1] <= 'z' && !words.back().empty()) {
            words.emplace_back();
        }
        words.back().push_back(lower(c));
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

bool names_a_secret(std::string_view key) {
    const auto words = key_words(key);
    if (words.empty()) return false;
    const std::string& last = words.back();
    if (last == "password" || last == "passwd" || last == "pin" || last == "token" || last == "secret" ||
        last == "authorization") {
        return true;
    }
    return last == "hash" && words.size() >= 2 && words[words.size() - 2] == "pin";
}

bool at(std::string_view text, std::size_t i, std::string_view what) { return text.substr(i, what.size()) == what; }

bool is_auth_scheme(std::string_view word) {
    std::string w;
    for (char c : word) w.push_back(lower(c));
    return w == "bearer" || w == "basic" || w == "digest" || w == "token";
}

// Where an unquoted value ends: at white space or a character that closes
// or separates values.
std::size_t bare_value_end(std::string_view text, std::size_t p) {
    while (p < text.size()) {
        const char c = text[p];
        if (c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' || c == '}' ||
            c == '\\') {
            break;
        }
        if (white_space_length_at(text, p) > 0) break;
        ++p;
    }
    return p;
}

// Where a quoted value ends: at its closing quote (one not escaped), or at
// the end of the text.
std::size_t quoted_value_end(std::string_view text, std::size_t p, std::string_view quote) {
    while (p < text.size()) {
        if (quote.size() == 2) {
            if (at(text, p, quote)) return p;
        } else if (text[p] == '\\') {
            ++p;
        } else if (text[p] == quote[0]) {
            return p;
        }
        ++p;
    }
    return text.size();
}

std::string pass_secret_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t k = i;
        while (k < text.size() && is_key_char(text[k])) ++k;
        const std::string_view key = text.substr(i, k - i);
        const auto keep_key = [&] {
            out.append(key);
            i = k;
        };
        if (!names_a_secret(key)) {
            keep_key();
            continue;
        }
        std::size_t p = k;
        // The key's closing quote, plain or escaped inside a JSON text.
        if (at(text, p, "\\\"")) p += 2;
        else if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
        if (p >= text.size() || (text[p] != '=' && text[p] != ':')) {
            keep_key();
            continue;
        }
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        std::size_t value_start = p;
        std::size_t value_end = p;
        if (at(text, p, "\\\"")) {
            value_start = p + 2;
            value_end = quoted_value_end(text, value_start, "\\\"");
        } else if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
            value_start = p + 1;
            value_end = quoted_value_end(text, value_start, text.substr(p, 1));
        } else {
            value_end = bare_value_end(text, p);
            // "Authorization: Bearer abc": the credential is the word after
            // the scheme.
            if (is_auth_scheme(text.substr(p, value_end - p)) && value_end < text.size() && text[value_end] == ' ') {
                const std::size_t next = value_end + 1;
                const std::size_t next_end = bare_value_end(text, next);
                if (next_end > next) value_end = next_end;
            }
        }
        // A value already redacted is kept whole (a bare one would end at
        // its ']').
        if (at(text, value_start, kRedacted)) value_end = std::max(value_end, value_start + kRedacted.size());
        out.append(text.substr(i, value_start - i));
        if (value_end > value_start) out.append(kRedacted);
        i = std::max(value_end, value_start);
    }
    return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return pass_secret_values(text); }

}  // namespace plivon::base
