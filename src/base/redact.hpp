#pragma once
// The one rule that keeps secrets out of every text the server writes down
// or hands on: the log file, the device log, an error text kept in the
// database or shown to a till, a copy of a row kept beside its failure. The
// lowest layer holds it so that every text of outside origin (the cloud's
// error bodies and messages above all) passes it where it is first made into
// a text.
//
// A log line passes the rule once, on its way to where it is written: what
// only shapes it (the escape of an outside value) leaves its secrets to that
// one pass. A line that has passed is a `Redacted`, and whatever takes one (a
// log line, the device log, the sync log) does not read it again; so a line
// that one event writes to several places passes once for all of them.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace plivon::base {

// What stands in for a secret's value.
inline constexpr std::string_view kRedactedValue = "[redacted]";

// Whether a key names a secret: split into words (at '_', '-', '.', spaces
// and other signs, where a lower-case letter or a digit meets an upper-case
// one, where an upper-case run meets a capitalised word, and between letters
// and digits), it holds one of the words password, passwd, pin, secret,
// token, authorization, apikey, cookie or otp, or "api" followed by "key".
// So pin_hash, pinHash, is_pin_enabled, X-Api-Key and access_token name one;
// pinned, spinach, opinion, tokenize, tokens and secretary do not.
bool is_secret_key(std::string_view key);

// A stretch [start, end) of a line that is not the program's own words:
// an outside value (read with the line, then shaped), or a text that has
// passed the rule already (not read again).
struct LinePart {
    enum class Kind { outside, redacted };
    std::size_t start = 0;
    std::size_t end = 0;
    Kind kind = Kind::outside;
    // Handed to the shaping of an outside value (its byte limit).
    std::size_t limit = 0;
};

// How an outside value is written into its line once its secrets are out
// (escaped and cut, for a log line).
using ShapeValue = std::string (*)(std::string_view value, std::size_t limit);

class Redacted;
Redacted redact(std::string_view text);
Redacted redact_line(std::string_view line, std::span<const LinePart> parts, ShapeValue shape);

// A text that has passed the rule.
class Redacted {
public:
    Redacted() = default;
    const std::string& str() const& { return text_; }
    std::string str() && { return std::move(text_); }
    bool empty() const { return text_.empty(); }
    bool operator==(const Redacted&) const = default;

private:
    explicit Redacted(std::string text) : text_(std::move(text)) {}
    friend Redacted redact(std::string_view text);
    friend Redacted redact_line(std::string_view line, std::span<const LinePart> parts, ShapeValue shape);
    std::string text_;
};

// The pass: a free text with the values of secrets replaced by
// "[redacted]":
// - a secret key's value written as `key=value`, `key: value`,
//   `"key":"value"`, or inside a JSON text quoted in another at any depth
//   (`\"key\":\"value\"`, `\\\"key\\\":\\\"value\\\"`, ...): a quoted value
//   to its closing quote at its own depth, an object or array after a
//   quoted key whole; after a quoted key a bare number or boolean becomes
//   "[redacted]" in quotes, so a JSON text stays JSON; null is kept;
// - the credential after `Bearer` and the one after `Basic` (base64 of a
//   "user:password");
// - a JSON Web Token (three or more base64url parts joined by dots, the
//   first two encoded JSON objects: "eyJ...").
// A value that reads "[redacted]" already is kept as it is.
Redacted redact(std::string_view text);
// The same, as a plain text.
std::string redact_secrets(std::string_view text);

// One pass over a line whose `parts` (in order, not overlapping) are marked.
// An outside value is read with the line around it, so a secret key of the
// line's own words before it gives it its value, and a key may start where
// it starts; a secret that starts inside it ends with it at the latest, so
// it cannot take the line's own words after it. Each is then written by
// `shape`. A redacted part is copied as it stands (the line's own key before
// it may still make it a value).
Redacted redact_line(std::string_view line, std::span<const LinePart> parts, ShapeValue shape);

// The same rule over a JSON value, in place: a member whose key names a
// secret gets the value "[redacted]" (a null one stays null), and every
// string is redacted as a free text.
void redact_json_secrets(nlohmann::json& value);

// The text with every occurrence of each of `values` (exact texts: the
// secrets a request carried) replaced by "[redacted]", as the value stands
// and as JSON writes it inside a string at each depth of quoting. An
// occurrence counts where it stands as itself: not where a letter or digit
// at its edge goes on into one of the text's (a password "n" is not in
// "new"). Empty values are left out.
std::string remove_values(std::string_view text, std::span<const std::string> values);
// The same over a JSON value, in place: in every string and every key.
void remove_json_values(nlohmann::json& value, std::span<const std::string> values);

// Sees every pass made while it lives, as the text the pass read (a line's
// redacted parts left out): a test's way to tell how often a text was read.
class RedactionProbe {
public:
    RedactionProbe();
    ~RedactionProbe();
    RedactionProbe(const RedactionProbe&) = delete;
    RedactionProbe& operator=(const RedactionProbe&) = delete;

    std::vector<std::string> passes() const;
    // The passes whose text holds `marker`.
    std::vector<std::string> passes_with(std::string_view marker) const;

private:
    friend void report_pass(std::string_view read);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plivon::base
