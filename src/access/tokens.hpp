#pragma once
// Staff tokens: HS256 JSON Web Tokens (compact form) over `Claims`.
//
// The HMAC key is the signing secret's text as it stands (never hex-decoded).
// Checking a token reads nothing but the token, the secret and "now": there is
// no list of issued or revoked tokens. Only HS256 is accepted; a header that
// names any other algorithm (HS512, none, ...) is refused.
//
// "now" is always passed in (AppState::clock), so expiry boundaries are exact
// and testable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "access/claims.hpp"

namespace plivon::access {

using TokenTime = std::chrono::system_clock::time_point;

// Leeway of the standard expiry check, and the refresh grace after expiry.
inline constexpr std::int64_t kTokenLeewaySeconds = 60;
inline constexpr std::int64_t kRefreshGraceSeconds = std::int64_t{14} * 86400;  // 1,209,600

inline constexpr std::string_view kGraceExpiredText = "Token expired beyond the refresh grace period";

// Claims with iat = now (whole seconds), exp = iat + days * 86400 and an empty
// permission list (the caller may fill it before signing).
Claims new_claims(std::string sub, std::string org_id, std::string business_id, std::optional<std::string> outlet_id,
                  std::string role, std::optional<std::string> device_id, std::int64_t days, TokenTime now);

// The compact token, or the text of the signing failure.
std::expected<std::string, std::string> sign_token(const Claims& claims, std::string_view secret);

// Verifies the token (text after "Bearer ") and reads its claims. Refuses a
// token whose exp is more than 60 seconds before now.
std::expected<Claims, std::string> decode_token(std::string_view token, std::string_view secret, TokenTime now);

// The two halves of the checks: the token's form, algorithm, signature and
// claims (what never changes for one token text), and the expiry check of
// decode_token (60 s of leeway) or of decode_token_with_grace (14 days),
// with the same refusal texts.
std::expected<Claims, std::string> verify_token(std::string_view token, std::string_view secret);
std::expected<void, std::string> check_expiry(const Claims& claims, TokenTime now);
std::expected<void, std::string> check_expiry_with_grace(const Claims& claims, TokenTime now);

// As decode_token, but an expired token passes for 14 days after its exp;
// older ones fail with kGraceExpiredText. The token layers and the refresh
// route use this check.
std::expected<Claims, std::string> decode_token_with_grace(std::string_view token, std::string_view secret,
                                                           TokenTime now);
// The refresh route's name for the same check.
inline std::expected<Claims, std::string> decode_token_for_refresh(std::string_view token, std::string_view secret,
                                                                   TokenTime now) {
    return decode_token_with_grace(token, secret, now);
}

}  // namespace plivon::access
