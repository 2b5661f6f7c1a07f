/*
 * Builds and checks HS256 JSON Web Tokens that carry the claims of a signed-in caller. Signing
 * encodes a fixed header and the claims as base64url, joins them with a dot and appends a MAC over
 * that text; checking splits the token, recomputes the MAC over the same bytes and parses the
 * claims only once it matches. Expiry is a separate step with two limits, so callers can check the
 * signature alone, or add either the normal leeway or the longer refresh grace. MAC state is kept
 * per thread, and failures come back as error strings rather than exceptions.
 */
#include "access/tokens.hpp"

#include "access/claims.hpp"
#include "base/base64.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace plivon::access {
namespace {

// Signed and sent exactly as written here; verify() parses the header it receives, so member order
// and spacing may differ there.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The cast drops the fraction, so 12.9 s after the epoch becomes 12; issue and expiry times are
// both compared in these whole seconds.
std::int64_t whole_seconds(TokenTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using Mac = std::array<unsigned char, 32>;

// HMAC-SHA-256 with the key's inner and outer pad states computed once per
// thread and secret: every request signs or checks with the same secret, and
// setting the key up costs several times the MAC itself.
class HmacSha256 {
public:
    // An allocation or fetch that fails leaves a null pointer, which mac() reports as nullopt on
    // each call.
    HmacSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
        inner_ = EVP_MD_CTX_new();
        outer_ = EVP_MD_CTX_new();
        work_ = EVP_MD_CTX_new();
    }
    // The OpenSSL free functions accept null, so a partly failed construction needs no special
    // case.
    ~HmacSha256() {
        EVP_MD_CTX_free(inner_);
        EVP_MD_CTX_free(outer_);
        EVP_MD_CTX_free(work_);
        EVP_MD_free(md_);
    }
    // The object owns raw OpenSSL pointers; a copy would free them twice.
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // Computes H(outer pad, H(inner pad, data)), resuming from the two stored states. Returns
    // nullopt when any OpenSSL step fails.
    std::optional<Mac> mac(std::string_view key, std::string_view data) {
        if (!md_ || !inner_ || !outer_ || !work_) return std::nullopt;
        // keyed_ goes false when set-up fails, so the next call sets the key up again instead of
        // using half-built states. key_ is updated only after success.
        if (!keyed_ || key != key_) {
            keyed_ = set_key(key);
            if (!keyed_) return std::nullopt;
            key_.assign(key);
        }
        Mac inner{};
        Mac out{};
        unsigned int len = 0;
        // Work on a copy: finalising inner_ itself would consume the stored state that the next
        // call with this key needs.
        if (EVP_MD_CTX_copy_ex(work_, inner_) != 1 || EVP_DigestUpdate(work_, data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(work_, inner.data(), &len) != 1 || len != inner.size())
            return std::nullopt;
        if (EVP_MD_CTX_copy_ex(work_, outer_) != 1 || EVP_DigestUpdate(work_, inner.data(), inner.size()) != 1 ||
            EVP_DigestFinal_ex(work_, out.data(), &len) != 1 || len != out.size())
            return std::nullopt;
        return out;
    }

private:
    // The block size of SHA-256 in bytes, which fixes the length of both pads.
    static constexpr std::size_t kBlock = 64;

    // Leaves inner_ and outer_ having absorbed exactly one block each, ready to be copied by
    // mac().
    bool set_key(std::string_view key) {
        // Zero-filled, because HMAC pads a short key with zeros: a 20-byte key leaves 44 zero
        // bytes at the end.
        std::array<unsigned char, kBlock> block{};
        if (key.size() > kBlock) {
            // A key longer than the block is replaced by its digest.
            unsigned int len = 0;
            if (EVP_Digest(key.data(), key.size(), block.data(), &len, md_, nullptr) != 1) return false;
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        std::array<unsigned char, kBlock> ipad{};
        std::array<unsigned char, kBlock> opad{};
        for (std::size_t i = 0; i < kBlock; ++i) {
            // A key byte 0x01 becomes 0x37 in the inner pad and 0x5d in the outer; a padding zero
            // becomes 0x36 and 0x5c.
            ipad[i] = block[i] ^ 0x36;
            opad[i] = block[i] ^ 0x5c;
        }
        const bool ok = EVP_DigestInit_ex2(inner_, md_, nullptr) == 1 &&
                        EVP_DigestUpdate(inner_, ipad.data(), ipad.size()) == 1 &&
                        EVP_DigestInit_ex2(outer_, md_, nullptr) == 1 &&
                        EVP_DigestUpdate(outer_, opad.data(), opad.size()) == 1;
        // The result is held in ok so that the key material is wiped whether or not the digests
        // started. OPENSSL_cleanse is used because the compiler may drop a plain fill of a dying
        // array.
        OPENSSL_cleanse(block.data(), block.size());
        OPENSSL_cleanse(ipad.data(), ipad.size());
        OPENSSL_cleanse(opad.data(), opad.size());
        return ok;
    }

    EVP_MD* md_ = nullptr;
    EVP_MD_CTX* inner_ = nullptr;
    EVP_MD_CTX* outer_ = nullptr;
    EVP_MD_CTX* work_ = nullptr;
    std::string key_;
    bool keyed_ = false;
};

std::optional<Mac> hmac_sha256(std::string_view key, std::string_view data) {
    // One instance per thread, so the shared work_ context and cached key need no lock.
    thread_local HmacSha256 hmac;
    return hmac.mac(key, data);
}

// The header's algorithm; other members are ignored.
struct TokenHeader {
    std::string alg;
    std::optional<std::string> typ;
};
BOOST_DESCRIBE_STRUCT(TokenHeader, (), (alg, typ))

template <typename T>
std::expected<T, std::string> read_whole(std::string_view text) {
    // Parses text as exactly one JSON value; anything but whitespace after it is an error, so `{}
    // x` is refused.
    json::Reader r(text);
    T out{};
    json::read_value(r, out);
    if (r.failed()) return std::unexpected(r.take_error().to_string());
    if (r.peek_after_whitespace()) return std::unexpected(std::string("trailing characters"));
    return out;
}

// Steps shared by both checks: form, algorithm, signature, claims.
std::expected<Claims, std::string> verify(std::string_view token, std::string_view secret) {
    const auto dot1 = token.find('.');
    // The form must be three parts with exactly two dots. For `a.b.c` the dots are at 1 and 3,
    // giving header `a`, payload `b`, signature `c`, and `a.b` as the signed text.
    if (dot1 == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
    const auto dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return std::unexpected(std::string("InvalidToken"));
    const std::string_view header_part = token.substr(0, dot1);
    const std::string_view payload_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view signature_part = token.substr(dot2 + 1);

    const auto header_bytes = base::base64url_decode(header_part);
    if (!header_bytes) return std::unexpected(std::string("InvalidToken"));
    const auto header = read_whole<TokenHeader>(*header_bytes);
    if (!header) return std::unexpected("JSON error: " + header.error());
    // Only the algorithm this code computes is accepted, and it is checked before the signature,
    // so another one is reported as InvalidAlgorithm.
    if (header->alg != "HS256") return std::unexpected(std::string("InvalidAlgorithm"));

    const auto signature = base::base64url_decode(signature_part);
    if (!signature) return std::unexpected(std::string("InvalidSignature"));
    // The MAC covers the encoded text as received, not a re-encoding of the parsed JSON, which
    // might differ in spacing or order.
    const auto expected = hmac_sha256(secret, token.substr(0, dot2));
    if (!expected) return std::unexpected(std::string("InvalidSignature"));
    // Sizes are compared first because CRYPTO_memcmp reads the full expected length from both
    // buffers. Its running time does not depend on where the bytes differ.
    if (signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
        return std::unexpected(std::string("InvalidSignature"));

    const auto payload = base::base64url_decode(payload_part);
    if (!payload) return std::unexpected(std::string("InvalidToken"));
    auto claims = read_whole<Claims>(*payload);
    if (!claims) return std::unexpected("JSON error: " + claims.error());
    return std::move(*claims);
}

}  // namespace

Claims new_claims(std::string sub, std::string org_id, std::string business_id, std::optional<std::string> outlet_id,
                  std::string role, std::optional<std::string> device_id, std::int64_t days, TokenTime now) {
    Claims c;
    c.sub = std::move(sub);
    c.org_id = std::move(org_id);
    c.business_id = std::move(business_id);
    c.outlet_id = std::move(outlet_id);
    c.role = std::move(role);
    c.iat = whole_seconds(now);
    // A day counts as 86400 seconds: issued at 1000 with days = 1, the token expires at 87400.
    c.exp = c.iat + days * 86400;
    c.device_id = std::move(device_id);
    return c;
}

std::expected<std::string, std::string> sign_token(const Claims& claims, std::string_view secret) {
    std::string token = base::base64url_encode(kHeader);
    token.push_back('.');
    token += base::base64url_encode(json::to_json(claims));
    // The MAC is taken before the second dot is appended, matching the range that verify()
    // recomputes it over.
    const auto mac = hmac_sha256(secret, token);
    if (!mac) return std::unexpected(std::string("HMAC-SHA-256 signing failed"));
    token.push_back('.');
    token += base::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
    return token;
}

// Says nothing about expiry: an expired token with a valid signature passes, and the caller
// applies check_expiry() or check_expiry_with_grace() itself.
std::expected<Claims, std::string> verify_token(std::string_view token, std::string_view secret) {
    return verify(token, secret);
}

std::expected<void, std::string> check_expiry(const Claims& claims, TokenTime now) {
    // The limit is inclusive: a token is still accepted when exactly kTokenLeewaySeconds have
    // passed since exp, and refused one second later.
    if (claims.exp < whole_seconds(now) - kTokenLeewaySeconds) return std::unexpected(std::string("ExpiredSignature"));
    return {};
}

std::expected<void, std::string> check_expiry_with_grace(const Claims& claims, TokenTime now) {
    // Same comparison as check_expiry(), with the grace period in place of the leeway and its own
    // error text.
    if (claims.exp < whole_seconds(now) - kRefreshGraceSeconds) return std::unexpected(std::string(kGraceExpiredText));
    return {};
}

std::expected<Claims, std::string> decode_token(std::string_view token, std::string_view secret, TokenTime now) {
    auto claims = verify(token, secret);
    // A form or signature error is returned before expiry is looked at, so ExpiredSignature
    // implies that the signature matched.
    if (!claims) return claims;
    if (auto fresh = check_expiry(*claims, now); !fresh) return std::unexpected(std::move(fresh.error()));
    return claims;
}

std::expected<Claims, std::string> decode_token_with_grace(std::string_view token, std::string_view secret,
                                                           TokenTime now) {
    auto claims = verify(token, secret);
    if (!claims) return claims;
    if (auto fresh = check_expiry_with_grace(*claims, now); !fresh) return std::unexpected(std::move(fresh.error()));
    return claims;
}

}  // namespace plivon::access
