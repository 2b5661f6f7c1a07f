#pragma once
// The values of secrets removed from a text, wherever it is going: the log
// file, the device log, an error text kept or shown. The lowest layer holds
// it so that every text of outside origin (the cloud's error bodies and
// messages above all) can pass it where it is first made into a text.

#include <string>
#include <string_view>

namespace plivon::base {

// The values of secret keys (password, pin, pin_hash, token, secret,
// device_secret, authorization, and keys ending in those words such as
// access_token or deviceSecret), written as `key=value`, `key: value`,
// `"key":"value"` or, inside a JSON text, `\"key\":\"value\"`, become
// "[redacted]". A value already redacted stays as it is, so a text may pass
// twice.
std::string redact_secrets(std::string_view text);

}  // namespace plivon::base
