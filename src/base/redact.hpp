#pragma once
// The one rule that keeps secrets out of every text the server writes down
// or hands on: the log file, the device log, an error text kept in the
// database or shown to a till, a copy of a row kept beside its failure. The
// lowest layer holds it so that every text of outside origin (the cloud's
// error bodies and messages above all) passes it where it is first made into
// a text, and the log itself passes every line through it once more.

#include <span>
#include <string>
#include <string_view>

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

// A free text with the values of secrets replaced by "[redacted]":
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
// A value already redacted stays as it is, so a text may pass twice.
std::string redact_secrets(std::string_view text);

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

}  // namespace plivon::base
