#include "base/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace plivon::base {
namespace {

constexpr std::string_view kRedacted = kRedactedValue;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || is_lower(c); }
// The characters of a key as free text writes one; also those of a
// base64url part.
bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower_word) {
    return text.size() == lower_word.size() &&
           std::equal(text.begin(), text.end(), lower_word.begin(), [](char a, char b) { return lower(a) == b; });
}

bool at(std::string_view text, std::size_t i, std::string_view what) { return text.substr(i, what.size()) == what; }

std::vector<std::string> key_words(std::string_view key) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (!is_alnum(c)) {
            if (!words.back().empty()) words.emplace_back();
            continue;
        }
        if (i > 0 && !words.back().empty()) {
            const char before = key[i - 1];
            const bool next_lower = i + 1 < key.size() && is_lower(key[i + 1]);
            const bool boundary = (is_upper(c) && (is_lower(before) || is_digit(before))) ||  // pinHash, v2Token
                                  (is_upper(c) && is_upper(before) && next_lower) ||          // APIKey, OTPCode
                                  (is_digit(c) != is_digit(before));                          // pin2, sha256
            if (boundary) words.emplace_back();
        }
        words.back().push_back(lower(c));
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

constexpr std::array<std::string_view, 9> kSecretWords{"password",      "passwd", "pin",    "secret", "token",
                                                       "authorization", "apikey", "cookie", "otp"};

bool is_secret_word(std::string_view word) {
    return std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end();
}

// "API key: ..." in words: a key "key" after the word "api" and one space.
bool follows_api(std::string_view text, std::size_t key_start) {
    if (key_start < 4 || text[key_start - 1] != ' ') return false;
    const std::size_t api = key_start - 4;
    if (!equals_lower(text.substr(api, 3), "api")) return false;
    return api == 0 || !is_key_char(text[api - 1]);
}

// The logical characters of a text written at one of two depths: as it
// stands, or as the content of a JSON string (each `\x` one character).
// `raw_quote` tells, at depth 1, that an unescaped quote ended the string
// that holds the text.
struct Logical {
    char c = 0;
    std::size_t next = 0;
    bool raw_quote = false;
};

Logical read_logical(std::string_view text, std::size_t p, int depth) {
    if (depth == 1 && text[p] == '\\' && p + 1 < text.size()) return {text[p + 1], p + 2, false};
    return {text[p], p + 1, depth == 1 && text[p] == '"'};
}

// Past the character a backslash (read as `backslash`) escapes: where
// reading goes on, or, with `ended`, where the value ends (the text's end,
// or at depth 1 an unescaped quote that closes the string holding it all).
struct Escaped {
    std::size_t next = 0;
    bool ended = false;
};

Escaped skip_escaped(std::string_view text, const Logical& backslash, int depth) {
    if (backslash.next >= text.size()) return {text.size(), true};
    const Logical escaped = read_logical(text, backslash.next, depth);
    if (escaped.raw_quote) return {backslash.next, true};
    return {escaped.next, false};
}

// Where a quoted value ends: at its closing quote (at depth 1 the start of
// its `\"`), or at the end of the text. A backslash escapes the character
// after it.
std::size_t quoted_value_end(std::string_view text, std::size_t p, char quote, int depth) {
    while (p < text.size()) {
        const Logical l = read_logical(text, p, depth);
        if (l.raw_quote || l.c == quote) return p;
        if (l.c == '\\') {
            const Escaped e = skip_escaped(text, l, depth);
            if (e.ended) return e.next;
            p = e.next;
            continue;
        }
        p = l.next;
    }
    return text.size();
}

// Where a JSON object or array that opens at `p` ends (just after its
// closing bracket), or the end of the text.
std::size_t container_end(std::string_view text, std::size_t p, int depth) {
    int nesting = 0;
    bool in_string = false;
    while (p < text.size()) {
        const Logical l = read_logical(text, p, depth);
        if (l.raw_quote) return p;
        if (in_string) {
            if (l.c == '\\') {
                const Escaped e = skip_escaped(text, l, depth);
                if (e.ended) return e.next;
                p = e.next;
                continue;
            }
            if (l.c == '"') in_string = false;
        } else if (l.c == '"') {
            in_string = true;
        } else if (l.c == '{' || l.c == '[') {
            ++nesting;
        } else if (l.c == '}' || l.c == ']') {
            if (--nesting == 0) return l.next;
        }
        p = l.next;
    }
    return text.size();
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

bool is_auth_scheme(std::string_view word) {
    return equals_lower(word, "bearer") || equals_lower(word, "basic") || equals_lower(word, "digest") ||
           equals_lower(word, "token");
}

bool is_token68_char(char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// The end of a credential as the Authorization header writes one (RFC 7235
// token68), starting at `p`.
std::size_t token68_end(std::string_view text, std::size_t p) {
    while (p < text.size() && is_token68_char(text[p])) ++p;
    while (p < text.size() && text[p] == '=') ++p;
    return p;
}

// A Basic credential is base64 of "user:password"; a word such as "plan" in
// "Basic plan" is not.
bool is_basic_credential(std::string_view credential) {
    std::string url;
    for (const char c : credential) {
        if (c == '=') break;
        if (c == '+') url.push_back('-');
        else if (c == '/') url.push_back('_');
        else if (c == '-' || c == '_' || c == '.' || c == '~') return false;
        else url.push_back(c);
    }
    const auto decoded = base64url_decode(url);
    return decoded && decoded->find(':') != std::string::npos;
}

// A run of base64url characters from `p`.
std::size_t base64url_end(std::string_view text, std::size_t p) {
    while (p < text.size() && is_key_char(text[p])) ++p;
    return p;
}

// The end of a JSON Web Token starting at `p`: parts of base64url joined by
// dots, the first two encoded JSON objects ("eyJ"), at least three parts
// (the last may be empty, as an unsigned token's is).
std::optional<std::size_t> jwt_end(std::string_view text, std::size_t p) {
    if (!at(text, p, "eyJ")) return std::nullopt;
    std::size_t end = base64url_end(text, p);
    if (end >= text.size() || text[end] != '.' || !at(text, end + 1, "eyJ")) return std::nullopt;
    end = base64url_end(text, end + 1);
    if (end >= text.size() || text[end] != '.') return std::nullopt;
    end = base64url_end(text, end + 1);
    while (end + 1 < text.size() && text[end] == '.' && is_key_char(text[end + 1])) end = base64url_end(text, end + 1);
    return end;
}

// A stretch of the text to replace: [start, end) becomes `with`.
struct Replacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string with;
};

// A secret key's value: `key_start`..`key_end` is a run of key characters.
std::optional<Replacement> keyed_value(std::string_view text, std::size_t key_start, std::size_t key_end) {
    std::size_t p = key_end;
    // The key's closing quote, plain or escaped inside a JSON text.
    std::string_view quote;
    if (at(text, p, "\\\"")) quote = text.substr(p, 2);
    else if (p < text.size() && (text[p] == '"' || text[p] == '\'')) quote = text.substr(p, 1);
    p += quote.size();
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p >= text.size() || (text[p] != '=' && text[p] != ':')) return std::nullopt;
    // A scope ("token::parse") is no key and value.
    if (text[p] == ':' && at(text, p + 1, ":")) return std::nullopt;
    const std::string_view key = text.substr(key_start, key_end - key_start);
    if (!is_secret_key(key) && !(equals_lower(key, "key") && follows_api(text, key_start))) return std::nullopt;
    ++p;
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p >= text.size()) return std::nullopt;

    const int depth = quote == "\\\"" ? 1 : 0;
    Replacement r;
    r.with = std::string(kRedacted);
    if (at(text, p, "\\\"")) {
        r.start = p + 2;
        r.end = quoted_value_end(text, r.start, '"', 1);
    } else if (text[p] == '"' || text[p] == '\'') {
        r.start = p + 1;
        r.end = quoted_value_end(text, r.start, text[p], 0);
    } else if ((text[p] == '{' || text[p] == '[') && !quote.empty()) {
        // An object or array after a quoted key: the whole of it, as a
        // string.
        r.start = p;
        r.end = container_end(text, p, depth);
        r.with = std::string(quote) + std::string(kRedacted) + std::string(quote);
    } else {
        r.start = p;
        r.end = bare_value_end(text, p);
        const std::string_view word = text.substr(p, r.end - p);
        if (!quote.empty()) {
            // A JSON key's number or boolean: a string in its place keeps
            // the text JSON. Nothing hides behind a null.
            if (word == "null") return std::nullopt;
            if (!at(text, p, kRedacted)) r.with = std::string(quote) + std::string(kRedacted) + std::string(quote);
        } else if (is_auth_scheme(word) && r.end < text.size() && text[r.end] == ' ') {
            // "Authorization: Bearer abc": the credential is the word after
            // the scheme.
            const std::size_t next_end = bare_value_end(text, r.end + 1);
            if (next_end > r.end + 1) r.end = next_end;
        }
    }
    // A value already redacted is kept whole (a bare one would end at its
    // ']').
    if (at(text, r.start, kRedacted)) {
        r.end = std::max(r.end, r.start + kRedacted.size());
        r.with = std::string(kRedacted);
    }
    if (r.end <= r.start) return std::nullopt;
    return r;
}

// "Bearer <credential>" and "Basic <credential>" in free text.
std::optional<Replacement> scheme_credential(std::string_view text, std::size_t word_start, std::size_t word_end) {
    const std::string_view word = text.substr(word_start, word_end - word_start);
    const bool bearer = equals_lower(word, "bearer");
    if (!bearer && !equals_lower(word, "basic")) return std::nullopt;
    std::size_t p = word_end;
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p == word_end || at(text, p, kRedacted)) return std::nullopt;
    const std::size_t end = token68_end(text, p);
    if (end == p) return std::nullopt;
    if (!bearer && !is_basic_credential(text.substr(p, end - p))) return std::nullopt;
    return Replacement{p, end, std::string(kRedacted)};
}

}  // namespace

bool is_secret_key(std::string_view key) {
    const auto words = key_words(key);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (is_secret_word(words[i])) return true;
        if (words[i] == "api" && i + 1 < words.size() && words[i + 1] == "key") return true;
    }
    return false;
}

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        const std::size_t k = base64url_end(text, i);
        if (auto end = jwt_end(text, i)) {
            out.append(kRedacted);
            i = *end;
            continue;
        }
        auto r = keyed_value(text, i, k);
        if (!r) r = scheme_credential(text, i, k);
        if (r) {
            out.append(text.substr(i, r->start - i));
            out.append(r->with);
            i = r->end;
            continue;
        }
        out.append(text.substr(i, k - i));
        i = k;
    }
    return out;
}

void redact_json_secrets(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = redact_secrets(text);
    } else if (value.is_array()) {
        for (auto& element : value) redact_json_secrets(element);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (!is_secret_key(key)) {
                redact_json_secrets(member);
            } else if (!member.is_null()) {
                member = std::string(kRedacted);
            }
        }
    }
}

}  // namespace plivon::base
