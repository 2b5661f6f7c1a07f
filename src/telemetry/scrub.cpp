/*
 * Masks what could identify a person in text that has passed base::redact: row payloads, numbers
 * shaped like phone or card numbers, long digit runs, and values after email and phone keys.
 * scrub_log_text runs these passes in that order, each on the output of the one before. The two
 * digit passes spare UUIDs so that ids stay readable, and each finds them anew because
 * replacements shift positions. truncate_log_message is separate and is left to the caller.
 */
#include "telemetry/scrub.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/redact.hpp"
#include "base/text.hpp"

namespace plivon::telemetry {
namespace {

constexpr std::string_view kRedacted = base::kRedactedValue;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs half-open spans in ascending order, as find_uuid_spans returns them; that is why the
// search can stop at the first span starting after i.
bool in_spans(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t i) {
    for (const auto& [a, b] : spans) {
        if (i >= a && i < b) return true;
        if (a > i) break;
    }
    return false;
}

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_digit); }

using Groups = std::vector<std::size_t>;

bool is_group_separator(char c) { return c == '-' || c == ' ' || c == '.' || c == '_' || c == '/'; }

std::size_t digit_total(const Groups& groups) {
    std::size_t n = 0;
    for (std::size_t g : groups) n += g;
    return n;
}

// Groups of one separator throughout. Spaces split phone numbers every
// which way; the other separators are also how dates, versions, amounts and
// addresses are written, so only the shapes of phone and card numbers count.
bool sensitive_groups(char separator, const Groups& groups) {
    if (separator == ' ') {
        // Three or more groups of 2 to 4 digits count, as in 555 123 4567, and so do two or more
        // groups of at least 5, as in 98765 43210. A pair like 12 345 meets neither rule and is
        // kept.
        if (groups.size() >= 3 &&
            std::all_of(groups.begin(), groups.end(), [](std::size_t g) { return g >= 2 && g <= 4; }))
            return true;
        return groups.size() >= 2 && std::all_of(groups.begin(), groups.end(), [](std::size_t g) { return g >= 5; });
    }
    static const std::vector<Groups> shapes{
        {3, 3, 4},     // 555-123-4567
        {5, 5},        // 98765-43210
        {2, 5, 5},     // 91-98765-43210
        {4, 4, 4},     //
        {4, 6, 5},     // 3782-822463-10005
        {4, 4, 4, 4},  // 4111-1111-1111-1111
    };
    // The whole list of group lengths must match, so a date such as 2024-05-17 (4, 2, 2) is kept.
    return std::find(shapes.begin(), shapes.end(), groups) != shapes.end();
}

// Where a run of digit groups starting at `i` ends, and whether it reads as a
// phone or card number. A run opened by "+" (a country code) or by an area
// code in brackets may mix separators; any other keeps its first one.
struct NumberRun {
    std::size_t end = 0;
    Groups groups;
    bool sensitive = false;
};

// Expects at i a digit, or a plus or opening bracket directly followed by one. The early returns
// leave end at 0, so end may be used only when sensitive is set.
NumberRun read_number_run(std::string_view text, std::size_t i) {
    NumberRun run;
    std::size_t pos = i;
    bool mixed = false;
    std::size_t prefix_digits = 0;
    if (text[pos] == '+') {
        mixed = true;
        ++pos;
    } else if (text[pos] == '(') {
        std::size_t k = pos + 1;
        while (k < text.size() && is_digit(text[k])) ++k;
        // Two to five digits and a closing bracket make an area code; (1) is too short to be one.
        if (k - pos - 1 < 2 || k - pos - 1 > 5 || k >= text.size() || text[k] != ')') return run;
        prefix_digits = k - pos - 1;
        pos = k + 1;
        if (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size() || !is_digit(text[pos])) return run;
        mixed = true;
    }
    char separator = 0;
    bool one_separator = true;
    for (;;) {
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        run.groups.push_back(pos - start);
        // A separator is taken only if a digit follows, so the full stop after a number stays
        // outside the run. Unless mixing is allowed, a different separator ends the run: 555-123
        // 4567 stops after 123.
        if (pos + 1 < text.size() && is_group_separator(text[pos]) && is_digit(text[pos + 1]) &&
            (mixed || separator == 0 || separator == text[pos])) {
            if (separator != 0 && separator != text[pos]) one_separator = false;
            separator = text[pos];
            ++pos;
            continue;
        }
        break;
    }
    run.end = pos;
    // Digits that run straight into a letter or underscore belong to a longer word, so the run is
    // not treated as a number.
    if (pos < text.size() && is_word(text[pos])) return run;
    // Here the digit count decides, not the shape: (987) 654-3210 has 3 + 7 = 10 digits and is
    // masked, while +5 20 has 3 and is kept.
    if (mixed) {
        // +91-98765-43210, +91 98765 43210, (987) 654-3210
        run.sensitive = prefix_digits + digit_total(run.groups) >= 8;
        return run;
    }
    // A single group is never sensitive here; pass_long_runs deals with it by length.
    run.sensitive = run.groups.size() > 1 && one_separator && sensitive_groups(separator, run.groups);
    return run;
}

std::string pass_grouped_numbers(std::string_view text) {
    const auto spans = find_uuid_spans(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool opens = is_digit(c) || ((c == '+' || c == '(') && i + 1 < text.size() && is_digit(text[i + 1]));
        // A digit right after a word character is part of a name such as v2, and one inside a UUID
        // belongs to an id; neither opens a run.
        if (!opens || (i > 0 && is_word(text[i - 1])) || in_spans(spans, i)) {
            out.push_back(c);
            ++i;
            continue;
        }
        const NumberRun run = read_number_run(text, i);
        if (run.sensitive) {
            out.append(kRedacted);
            i = run.end;
            continue;
        }
        // Not a number of a person: keep its first piece and look again
        // from the next one.
        std::size_t keep = i + 1;
        while (keep < text.size() && is_digit(text[keep])) ++keep;
        // Going on from the next separator finds a number later in the same run: 1-555-123-4567
        // has the groups 1, 3, 3, 4 and matches no shape, but once the 1 is kept, 555-123-4567
        // does and is masked.
        out.append(text.substr(i, keep - i));
        i = keep;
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
        // Testing the first digit is enough: a UUID span is bounded by characters that are neither
        // hex digits nor hyphens, so a digit run lies wholly inside or outside it. Runs attached
        // to letters are masked here too, from seven digits on.
        if (end - i >= 7 && !in_spans(spans, i)) out.append(kRedacted);
        else out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// Handles key=value, key: value and the quoted JSON form. The keys match in lower case only, but
// also at the end of a longer name, so user_email= counts.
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
            // Spaces are skipped only after a colon; after an equals sign a space means the value
            // is empty, and the text stays as it is.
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
            // Compared over the full length of the mark and not just up to value_end, so a mark
            // that itself holds one of the stop characters is still recognised.
            if (std::string_view(text).substr(value_start, kRedacted.size()) != kRedacted) {
                text.replace(value_start, value_end - value_start, kRedacted);
            }
            // Either way the mark now stands at value_start, so going on behind it stays within
            // the text and cannot match the same key again.
            search = value_start + kRedacted.size();
        }
    }
    return text;
}

bool is_key_char(char c) { return is_word(c) || c == '-'; }

// A failed sync row's line ends in " | payload=" and the row itself: the
// row stays on this machine; its type and id lead the line.
std::string pass_row_payloads(std::string text) {
    constexpr std::string_view kPayload = "payload=";
    std::size_t search = 0;
    for (;;) {
        const std::size_t found = text.find(kPayload, search);
        if (found == std::string::npos) break;
        const std::size_t value_start = found + kPayload.size();
        // A key character in front makes this the tail of another key, such as x-payload=, which
        // is left alone.
        if (found > 0 && is_key_char(text[found - 1])) {
            search = value_start;
            continue;
        }
        // A row may hold spaces, commas and quotes, so only a line feed ends it; the lines after
        // it are kept.
        std::size_t value_end = text.find('\n', value_start);
        if (value_end == std::string::npos) value_end = text.size();
        if (value_end > value_start &&
            std::string_view(text).substr(value_start, value_end - value_start) != kRedacted) {
            text.replace(value_start, value_end - value_start, kRedacted);
        }
        search = value_start + kRedacted.size();
    }
    return text;
}

}  // namespace

// Takes each unbroken run of hex digits and hyphens as a whole and accepts it only at exactly 36
// characters in the 8-4-4-4-12 layout. An id with a further hex digit or hyphen attached is
// therefore not a UUID here. The spans come out half-open, ascending and disjoint.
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

std::string scrub_log_text(std::string_view text) { return scrub_log_text(base::redact(text)); }

std::string scrub_log_text(const base::Redacted& text) {
    std::string out = pass_row_payloads(text.str());
    // Groups must go before long runs: in 12345 1234567 the grouped pass masks both parts, whereas
    // the long-run pass would take only the second and leave 12345 standing.
    if (has_digit(out)) out = pass_grouped_numbers(out);
    if (has_digit(out)) out = pass_long_runs(out);
    return pass_keyed_values(std::move(out));
}

std::string truncate_log_message(std::string_view text) {
    if (text.size() <= 4096) return std::string(text);
    // 4082 bytes plus 3 for the ellipsis and 11 for [truncated] make 4096. The loop then steps
    // back over UTF-8 continuation bytes so that no character is split: with a two-byte character
    // at 4081 and 4082, the cut moves to 4081.
    std::size_t n = 4082;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string out(text.substr(0, n));
    out += "\xE2\x80\xA6[truncated]";
    return out;
}

}  // namespace plivon::telemetry
