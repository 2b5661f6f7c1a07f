#include "base/redact.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Quotes at any depth. A JSON text quoted inside a JSON string writes each
// of its quotes with one backslash before it, quoted once more with three,
// then seven: at depth d a quote has 2^d - 1 backslashes before it, and a
// backslash of its own is 2^d of them. A quote with fewer backslashes than
// the one that opened a string belongs to a text around it, which ends there.

// A run of backslashes from `start` and the double quote that ends it.
struct QuoteRun {
    std::size_t start = 0;
    std::size_t backslashes = 0;
    std::size_t end() const { return start + backslashes + 1; }
};

std::optional<QuoteRun> quote_run_at(std::string_view text, std::size_t p) {
    std::size_t q = p;
    while (q < text.size() && text[q] == '\\') ++q;
    if (q >= text.size() || text[q] != '"') return std::nullopt;
    return QuoteRun{p, q - p};
}

// The depth of quoting whose quote has `backslashes` before it; none for a
// count no depth gives (a text escaped some other way).
std::optional<unsigned> depth_of(std::size_t backslashes) {
    const std::size_t n = backslashes + 1;
    if (!std::has_single_bit(n)) return std::nullopt;
    return static_cast<unsigned>(std::countr_zero(n));
}

// Where the string that opened (just before `p`) with a quote of `open`
// backslashes ends: the start of its closing quote's run (the backslashes
// of its own before that quote are its content), the start of a quote of
// the text around it, or the end of the text. At a depth no quoting gives,
// a quote of the same or fewer backslashes ends it.
std::size_t string_end(std::string_view text, std::size_t p, std::size_t open) {
    const auto depth = depth_of(open);
    while (p < text.size()) {
        if (text[p] != '\\' && text[p] != '"') {
            ++p;
            continue;
        }
        std::size_t q = p;
        while (q < text.size() && text[q] == '\\') ++q;
        if (q >= text.size()) return text.size();
        if (text[q] != '"') {
            p = q;
            continue;
        }
        const std::size_t n = q - p;
        if (n < open) return p;
        if (depth) {
            const std::size_t unit = std::size_t{1} << *depth;
            if ((n + 1) % unit == 0) {
                // The string's own backslashes before its closing quote
                // pair up; an odd one escapes the quote, which is content.
                const std::size_t own = (n + 1) / unit - 1;
                if (own % 2 == 0) return p + own * unit;
            }
        } else if (n == open) {
            return p;
        }
        p = q + 1;
    }
    return text.size();
}

// Where a string quoted with single quotes (a free text's, never escaped
// into JSON) ends: at its closing quote, a backslash escaping the character
// after it.
std::size_t single_quoted_end(std::string_view text, std::size_t p) {
    while (p < text.size()) {
        if (text[p] == '\\') {
            p += 2;
            continue;
        }
        if (text[p] == '\'') return p;
        ++p;
    }
    return text.size();
}

// Where a JSON object or array that opens at `p`, written at the depth of
// quotes with `open` backslashes, ends (just after its closing bracket), or
// where the text around it ends, or the end of the text.
std::size_t container_end(std::string_view text, std::size_t p, std::size_t open) {
    int nesting = 0;
    while (p < text.size()) {
        const char c = text[p];
        if (c == '\\' || c == '"') {
            const auto run = quote_run_at(text, p);
            if (!run) {
                while (p < text.size() && text[p] == '\\') ++p;
                continue;
            }
            if (run->backslashes < open) return p;
            if (run->backslashes > open) {
                p = run->end();
                continue;
            }
            // One of its own strings: skipped whole.
            const std::size_t end = string_end(text, run->end(), open);
            const auto closing = quote_run_at(text, end);
            if (!closing) return text.size();
            if (closing->backslashes < open) return end;
            p = closing->end();
            continue;
        }
        if (c == '{' || c == '[') {
            ++nesting;
        } else if (c == '}' || c == ']') {
            if (--nesting <= 0) return p + 1;
        }
        ++p;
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
    // The key's closing quote: plain, escaped at any depth inside a JSON
    // text, or a single quote.
    std::string_view quote;
    std::size_t quote_backslashes = 0;
    if (const auto run = quote_run_at(text, p)) {
        quote = text.substr(p, run->backslashes + 1);
        quote_backslashes = run->backslashes;
    } else if (p < text.size() && text[p] == '\'') {
        quote = text.substr(p, 1);
    }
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

    Replacement r;
    r.with = std::string(kRedacted);
    if (const auto run = quote_run_at(text, p)) {
        r.start = run->end();
        r.end = string_end(text, r.start, run->backslashes);
    } else if (text[p] == '\'') {
        r.start = p + 1;
        r.end = single_quoted_end(text, r.start);
    } else if ((text[p] == '{' || text[p] == '[') && !quote.empty()) {
        // An object or array after a quoted key: the whole of it, as a
        // string.
        r.start = p;
        r.end = container_end(text, p, quote_backslashes);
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

// Where the text a pass writes stands for the places of the line it read:
// the ends of its outside values.
class PlaceMap {
public:
    PlaceMap(std::span<const LinePart> parts, std::string& out) : out_(out) {
        for (std::size_t n = 0; n < parts.size(); ++n) {
            if (parts[n].kind != LinePart::Kind::outside) continue;
            places_.push_back({parts[n].start, n, true});
            places_.push_back({parts[n].end, n, false});
        }
        std::stable_sort(places_.begin(), places_.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
        mapped_.resize(parts.size());
    }

    // text[from, to) copied to the end of the output.
    void copy(std::string_view text, std::size_t from, std::size_t to) {
        while (next_ < places_.size() && places_[next_].at < to) {
            put(places_[next_], out_.size() + (places_[next_].at - from));
            ++next_;
        }
        out_.append(text.substr(from, to - from));
    }
    // text[from, to) replaced by `with`: a place inside it stands after it.
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        while (next_ < places_.size() && places_[next_].at == from) put(places_[next_++], out_.size());
        out_.append(with);
        while (next_ < places_.size() && places_[next_].at < to) put(places_[next_++], out_.size());
    }
    void finish() {
        for (; next_ < places_.size(); ++next_) put(places_[next_], out_.size());
    }
    std::pair<std::size_t, std::size_t> of(std::size_t part) const { return mapped_[part]; }

private:
    struct Place {
        std::size_t at;
        std::size_t part;
        bool start;
    };
    void put(const Place& place, std::size_t where) {
        (place.start ? mapped_[place.part].first : mapped_[place.part].second) = where;
    }
    std::string& out_;
    std::vector<Place> places_;
    std::size_t next_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> mapped_;
};

// The probes that see each pass.
std::mutex g_probe_mutex;
std::vector<RedactionProbe*> g_probes;
std::atomic<int> g_probe_count{0};

std::string read_text(std::string_view line, std::span<const LinePart> parts) {
    std::string read;
    std::size_t from = 0;
    for (const LinePart& part : parts) {
        if (part.kind != LinePart::Kind::redacted) continue;
        read.append(line.substr(from, part.start - from));
        from = part.end;
    }
    read.append(line.substr(std::min(from, line.size())));
    return read;
}

// The forms a value takes inside JSON strings quoted one in another, as
// they stand in a text: the value itself first, then quoted once, twice...
// (up to a depth no real text nests), longest first.
std::vector<std::string> quoted_forms(std::string_view value) {
    constexpr int kDeepest = 6;
    std::vector<std::string> forms{std::string(value)};
    for (int depth = 0; depth < kDeepest; ++depth) {
        std::string quoted = nlohmann::json(forms.back())
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        quoted = quoted.substr(1, quoted.size() - 2);
        if (quoted == forms.back()) break;
        forms.push_back(std::move(quoted));
    }
    std::reverse(forms.begin(), forms.end());
    return forms;
}

// A letter or digit of any script (a byte of a multi-byte UTF-8 character
// counts as one).
bool is_word_byte(char c) { return is_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// Every occurrence of `what` that stands as itself: one that begins or ends
// with a letter or digit does not go on in one outside it, so a short
// secret ("n") is found where it is quoted, not inside every word
// ("new_password") that holds its letters.
std::string replace_all(std::string text, std::string_view what) {
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        const std::size_t end = at + what.size();
        const bool glued_before = at > 0 && is_word_byte(what.front()) && is_word_byte(text[at - 1]);
        const bool glued_after = end < text.size() && is_word_byte(what.back()) && is_word_byte(text[end]);
        if (glued_before || glued_after) {
            ++at;
            continue;
        }
        text.replace(at, what.size(), kRedacted);
        at += kRedacted.size();
    }
    return text;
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

// Hands what a pass read to the probes (a friend of theirs).
void report_pass(std::string_view read);

Redacted redact_line(std::string_view text, std::span<const LinePart> parts, ShapeValue shape) {
    if (g_probe_count.load(std::memory_order_relaxed) > 0) report_pass(read_text(text, parts));
    std::string out;
    out.reserve(text.size());
    PlaceMap places(parts, out);
    std::size_t part = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (part < parts.size() && parts[part].end <= i) ++part;
        const LinePart* in = part < parts.size() && parts[part].start <= i ? &parts[part] : nullptr;
        if (in && in->kind == LinePart::Kind::redacted) {
            places.copy(text, i, in->end);
            i = in->end;
            continue;
        }
        // A secret found inside an outside value ends with it; one found in
        // the line's own words may take what follows.
        const std::string_view view = in ? text.substr(0, in->end) : text;
        // A run of key characters stops where a part starts or ends, so a
        // key may start where an outside value does.
        std::size_t bound = view.size();
        if (part < parts.size()) {
            if (!in) bound = std::min(bound, parts[part].start);
        }
        const bool at_part_edge = (in && in->start == i) || (part > 0 && parts[part - 1].end == i);
        if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]) && !at_part_edge)) {
            places.copy(text, i, i + 1);
            ++i;
            continue;
        }
        const std::size_t k = std::min(base64url_end(view, i), bound);
        if (auto end = jwt_end(view, i)) {
            places.replace(i, *end, kRedacted);
            i = *end;
            continue;
        }
        auto r = keyed_value(view, i, k);
        if (!r) r = scheme_credential(view, i, k);
        if (r) {
            places.copy(text, i, r->start);
            places.replace(r->start, r->end, r->with);
            i = r->end;
            continue;
        }
        places.copy(text, i, k);
        i = k;
    }
    places.finish();
    if (!shape) return Redacted(std::move(out));
    std::string line;
    line.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t n = 0; n < parts.size(); ++n) {
        if (parts[n].kind != LinePart::Kind::outside) continue;
        auto [start, end] = places.of(n);
        start = std::max(start, from);
        end = std::max(end, start);
        line.append(out, from, start - from);
        line.append(shape(std::string_view(out).substr(start, end - start), parts[n].limit));
        from = end;
    }
    line.append(out, from, std::string::npos);
    return Redacted(std::move(line));
}

Redacted redact(std::string_view text) { return redact_line(text, {}, nullptr); }

std::string redact_secrets(std::string_view text) { return redact(text).str(); }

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

std::string remove_values(std::string_view text, std::span<const std::string> values) {
    std::string out(text);
    for (const std::string& value : values) {
        if (value.empty()) continue;
        for (const std::string& form : quoted_forms(value)) out = replace_all(std::move(out), form);
    }
    return out;
}

void remove_json_values(nlohmann::json& value, std::span<const std::string> values) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = remove_values(text, values);
    } else if (value.is_array()) {
        for (auto& element : value) remove_json_values(element, values);
    } else if (value.is_object()) {
        nlohmann::json kept = nlohmann::json::object();
        for (auto& [key, member] : value.items()) {
            remove_json_values(member, values);
            kept[remove_values(key, values)] = std::move(member);
        }
        value = std::move(kept);
    }
}

struct RedactionProbe::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> passes;
};

RedactionProbe::RedactionProbe() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(g_probe_mutex);
    g_probes.push_back(this);
    g_probe_count.fetch_add(1);
}

RedactionProbe::~RedactionProbe() {
    std::lock_guard lock(g_probe_mutex);
    std::erase(g_probes, this);
    g_probe_count.fetch_sub(1);
}

std::vector<std::string> RedactionProbe::passes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->passes;
}

std::vector<std::string> RedactionProbe::passes_with(std::string_view marker) const {
    std::vector<std::string> found;
    for (auto& read : passes()) {
        if (read.find(marker) != std::string::npos) found.push_back(std::move(read));
    }
    return found;
}

void report_pass(std::string_view read) {
    std::lock_guard lock(g_probe_mutex);
    for (RedactionProbe* probe : g_probes) {
        std::lock_guard probe_lock(probe->impl_->mutex);
        probe->impl_->passes.emplace_back(read);
    }
}

}  // namespace plivon::base
