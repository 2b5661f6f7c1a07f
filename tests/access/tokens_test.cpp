// Staff tokens: signing, checking, expiry boundaries and refusal of every
// algorithm but HS256. Tokens are built here with OpenSSL directly, so the
// tests do not lean on the code under test to forge them.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access_fixture.hpp"
#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "base/base64.hpp"

namespace plivon::access_test {
namespace {

using access::decode_token;
using access::decode_token_with_grace;

// base64url without padding, from OpenSSL's standard base64.
std::string b64url(std::string_view bytes) {
    // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // closing NUL, hence the extra 1. Two bytes need 4 * ((2 + 2) / 3) + 1 = 5.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts the buffer to the text alone before the
    // padding is stripped.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// Undoes b64url: it restores the standard alphabet and the padding, because EVP_DecodeBlock takes
// whole groups of four characters only. "QQ" is decoded as "QQ==".
std::string b64url_decode(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (s.size() % 4) s.push_back('=');
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    EXPECT_GE(n, 0);
    // EVP_DecodeBlock counts the padding bytes as zeros.
    if (text.size() % 4 == 2) n -= 2;
    // A remainder of 2 stands for one byte and a remainder of 3 for two. "QUI" is padded to
    // "QUI=", decodes to 3 bytes with a zero at the end, and keeps 2.
    if (text.size() % 4 == 3) n -= 1;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns the raw MAC bytes, not hex: 32 of them for SHA-256, 64 for SHA-512.
std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         buf, &len);
    // The length is passed because a MAC may contain zero bytes, at which a plain C string would
    // end.
    return std::string(reinterpret_cast<char*>(buf), len);
}

// A token with any header and payload text, signed with HMAC over `md`.
std::string forge(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                  std::string_view secret = kSecret) {
    // The MAC covers the encoded text of both parts with the dot between them, not the JSON
    // itself, so the input is built once and used for both signing and output.
    std::string signing_input = b64url(header) + "." + b64url(payload);
    return signing_input + "." + b64url(mac(md, secret, signing_input));
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// A payload with all nine claims in which only exp varies, so the expiry alone decides the outcome
// in the boundary tests. The doubled braces are how fmt writes a literal brace.
std::string payload_with_exp(std::int64_t exp) {
    return fmt::format(
        R"({{"sub":"s","org_id":"o","business_id":"b","outlet_id":null,"role":"waiter","exp":{},"iat":0,"device_id":null,"permissions":[]}})",
        exp);
}

TEST(Tokens, RoundTripKeepsEveryClaimInOrder) {
    access::Claims c = access::new_claims("user-1", "org-1", "biz-1", std::string("out-1"), "manager",
                                          std::string("dev-9"), 30, kNow);
    c.permissions = {"menu:view", "orders:create"};
    const std::string token = sign(c);

    auto back = access::decode_token(token, kSecret, kNow);
    // ASSERT rather than EXPECT, since the lines below dereference the result and an error holds
    // no claims.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->sub, "user-1");
    EXPECT_EQ(back->org_id, "org-1");
    EXPECT_EQ(back->business_id, "biz-1");
    EXPECT_EQ(back->outlet_id, "out-1");
    EXPECT_EQ(back->role, "manager");
    EXPECT_EQ(back->iat, kNowSeconds);
    // The lifetime argument counts days: 30 gives 30 * 86400 = 2,592,000 seconds after iat.
    EXPECT_EQ(back->exp, kNowSeconds + std::int64_t{30} * 86400);
    EXPECT_EQ(back->device_id, "dev-9");
    EXPECT_EQ(back->permissions, c.permissions);

    // Three parts; the header names HS256 and JWT; the signature is HMAC-SHA-256
    // of the first two parts keyed with the secret's text.
    const auto dot1 = token.find('.');
    const auto dot2 = token.rfind('.');
    const auto header = nlohmann::json::parse(b64url_decode(token.substr(0, dot1)));
    // Compared as parsed JSON, so neither key order nor spacing in the header matters here.
    EXPECT_EQ(header, nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
    EXPECT_EQ(b64url_decode(token.substr(dot2 + 1)), mac(EVP_sha256(), kSecret, token.substr(0, dot2)));
}

// Compares the payload as text, unlike the header check above, so a reordered key, an added space
// or a null claim left out would fail.
TEST(Tokens, PayloadHasNineKeysInFixedOrderWithNulls) {
    const access::Claims c = access::new_claims("u", "o", "b", std::nullopt, "owner", std::nullopt, 1, kNow);
    const std::string token = sign(c);
    const auto dot1 = token.find('.');
    // The length is the distance between the dots less one. In "aa.bbb.cc" the dots are at 2 and
    // 6, so 6 - 2 - 1 = 3 characters are taken.
    const auto payload = b64url_decode(token.substr(dot1 + 1, token.rfind('.') - dot1 - 1));
    EXPECT_EQ(payload, fmt::format(R"({{"sub":"u","org_id":"o","business_id":"b","outlet_id":null,"role":"owner",)"
                                   R"("exp":{},"iat":{},"device_id":null,"permissions":[]}})",
                                   kNowSeconds + 86400, kNowSeconds));
}

TEST(Tokens, SecretIsUsedAsTextNotAsHexBytes) {
    // A hex-looking secret must key the HMAC with its 64 characters.
    const std::string token = sign(claims_for("owner"));
    const auto dot2 = token.rfind('.');
    EXPECT_EQ(b64url_decode(token.substr(dot2 + 1)), mac(EVP_sha256(), kSecret, token.substr(0, dot2)));
    // The reading side must key its HMAC with the text as well: this token is signed without the
    // code under test. Its exp equals now, which still counts as valid.
    EXPECT_TRUE(access::decode_token(forge(kHs256, payload_with_exp(kNowSeconds)), kSecret, kNow));
}

// HMAC-SHA-256 has a 64-byte block: shorter keys are padded with zeros and longer ones are hashed
// first, so 63, 64 and 65 sit on either side of that switch. "k" returns after the 200-byte key,
// so any key state left over from an earlier round would show.
TEST(Tokens, SignatureMatchesHmacForEverySecretLength) {
    // Short, block-sized and longer-than-block keys, alternating on one thread.
    const std::string secrets[] = {
        "", "k", std::string(63, 'x'), std::string(64, 'y'), std::string(65, 'z'), std::string(200, 'w'), "k"};
    for (const auto& secret : secrets) {
        const std::string token = sign(claims_for("owner"), secret);
        const auto dot2 = token.rfind('.');
        EXPECT_EQ(b64url_decode(token.substr(dot2 + 1)), mac(EVP_sha256(), secret, token.substr(0, dot2)))
            << secret.size();
        EXPECT_TRUE(access::decode_token(token, secret, kNow)) << secret.size();
        // One more character in the secret must be enough to refuse the token, so the accepting
        // check above cannot pass merely because signatures go unchecked.
        EXPECT_FALSE(access::decode_token(token, secret + "!", kNow)) << secret.size();
    }
}

// Runs both decoders over the same forged tokens. The grace period is 14 * 86400 = 1,209,600
// seconds counted from exp, and the 60-second leeway is not added on top: one second more is
// refused.
TEST(Tokens, LeewayAndGraceBoundariesAreExact) {
    struct Case {
        std::int64_t exp_offset;  // exp - now, seconds
        bool standard;
        bool grace;
    };
    const Case cases[] = {
        {+3600, true, true},        {0, true, true},
        {-60, true, true},  // the 60-second leeway
        {-61, false, true},         {std::int64_t{-13} * 86400, false, true},
        {-1'209'600, false, true},  // exactly 14 days past
        {-1'209'601, false, false}, {std::int64_t{-15} * 86400, false, false},
    };
    for (const auto& c : cases) {
        const std::string token = forge(kHs256, payload_with_exp(kNowSeconds + c.exp_offset));
        auto standard = access::decode_token(token, kSecret, kNow);
        auto grace = access::decode_token_with_grace(token, kSecret, kNow);
        EXPECT_EQ(standard.has_value(), c.standard) << c.exp_offset;
        EXPECT_EQ(grace.has_value(), c.grace) << c.exp_offset;
        if (!c.grace) {
            // The exact text matters: it shows the token was refused for its age and not for its
            // signature or shape.
            EXPECT_EQ(grace.error(), "Token expired beyond the refresh grace period") << c.exp_offset;
        }
    }
    // "now" counts in whole seconds: 0.999 s later is still the same second.
    const std::string edge = forge(kHs256, payload_with_exp(kNowSeconds - 60));
    // The token expired 60 seconds before now, the last second the leeway allows. At 60.999
    // seconds it still passes; at 61 it does not.
    EXPECT_TRUE(access::decode_token(edge, kSecret, access::TokenTime(std::chrono::seconds(kNowSeconds)) + 999ms));
    EXPECT_FALSE(access::decode_token(edge, kSecret, access::TokenTime(std::chrono::seconds(kNowSeconds + 1))));
}

TEST(Tokens, OneDayTokenOpensForFourteenDaysAfterExpiry) {
    const access::Claims c = access::new_claims("s", "o", "b", std::nullopt, "waiter", std::nullopt, 1, kNow);
    EXPECT_EQ(c.exp, c.iat + 86400);
    const std::string token = sign(c);
    // Times are counted from exp rather than from kNow, so the offsets below are seconds since
    // expiry.
    const auto after = [&](std::int64_t seconds) { return access::TokenTime(std::chrono::seconds(c.exp + seconds)); };
    EXPECT_TRUE(access::decode_token_with_grace(token, kSecret, after(std::int64_t{14} * 86400)));
    EXPECT_FALSE(access::decode_token_with_grace(token, kSecret, after(14 * 86400 + 1)));
    EXPECT_FALSE(access::decode_token(token, kSecret, after(61)));
}

TEST(Tokens, OtherAlgorithmsAreRefused) {
    // An exp one hour ahead keeps expiry out of the picture, so a refusal has to come from the
    // header or the signature.
    const std::string payload = payload_with_exp(kNowSeconds + 3600);
    const std::string tokens[] = {
        forge(R"({"alg":"HS512","typ":"JWT"})", payload, EVP_sha512()),
        forge(R"({"alg":"HS384","typ":"JWT"})", payload, EVP_sha384()),
        b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(payload) + ".",
        b64url(R"({"alg":"none"})") + "." + b64url(payload) + "." + b64url(mac(EVP_sha256(), kSecret, "x")),
        // The right HS256 signature under a header that names another algorithm.
        [&] {
            // The HS512 header is part of the signed input, so this HMAC-SHA-256 is correct for
            // the text. A decoder that checked only the MAC and never read alg would accept it.
            const std::string input = b64url(R"({"alg":"HS512","typ":"JWT"})") + "." + b64url(payload);
            return input + "." + b64url(mac(EVP_sha256(), kSecret, input));
        }(),
        forge(R"({"alg":"hs256","typ":"JWT"})", payload),
        forge(R"({"typ":"JWT"})", payload),
        // An HS512 MAC under an HS256 header.
        forge(kHs256, payload, EVP_sha512()),
    };
    for (const auto& token : tokens) {
        EXPECT_FALSE(access::decode_token(token, kSecret, kNow)) << token;
        // Grace relaxes expiry only, so the grace decoder must refuse the same tokens.
        EXPECT_FALSE(access::decode_token_with_grace(token, kSecret, kNow)) << token;
    }
    // The same payload under HS256 passes.
    EXPECT_TRUE(access::decode_token(forge(kHs256, payload), kSecret, kNow));
}

TEST(Tokens, TamperedOrForeignTokensFailOnTheSignature) {
    const std::string token = sign(claims_for("waiter"));
    const auto dot1 = token.find('.');
    // Change one character of the payload.
    std::string tampered = token;
    // Choosing between A and B makes sure the character really changes, whatever stood there.
    tampered[dot1 + 5] = tampered[dot1 + 5] == 'A' ? 'B' : 'A';
    // Change one character of the signature.
    std::string bad_signature = token;
    // A 32-byte signature takes 43 characters, and the last carries only 4 bits of it. The third
    // from the end carries a full 6, so the change alters the MAC bytes and not just spare bits.
    bad_signature[token.size() - 3] = bad_signature[token.size() - 3] == 'A' ? 'B' : 'A';
    for (const auto& t : {tampered, bad_signature}) {
        EXPECT_FALSE(access::decode_token(t, kSecret, kNow));
        EXPECT_FALSE(access::decode_token_with_grace(t, kSecret, kNow));
    }
    EXPECT_FALSE(access::decode_token(token, "another-installation-secret", kNow));
    EXPECT_FALSE(access::decode_token_with_grace(token, "another-installation-secret", kNow));
    // The untouched token still passes, so the refusals above come from the changes and the
    // foreign secret.
    EXPECT_TRUE(access::decode_token(token, kSecret, kNow));
}

TEST(Tokens, MalformedTextIsRefused) {
    const std::string good = sign(claims_for("owner"));
    const std::string cases[] = {
        "",
        ".",
        "..",
        "abc",
        good.substr(0, good.rfind('.')),  // two parts
        good + ".x",                      // four parts
        good + "=",                       // padding
        " " + good,                       // a leading blank
        good + " ",                       // a trailing blank
        forge(kHs256, "not json"),
        forge(kHs256, payload_with_exp(kNowSeconds) + "x"),  // trailing characters
        forge("[1]", payload_with_exp(kNowSeconds)),
    };
    // The more lenient decoder is used, so age cannot be the reason. The forged entries carry a
    // correct signature and must be refused for their JSON alone.
    for (const auto& t : cases) EXPECT_FALSE(access::decode_token_with_grace(t, kSecret, kNow)) << t;
}

TEST(Tokens, PayloadReadingRules) {
    const std::int64_t exp = kNowSeconds + 100;
    // Signs whatever payload it is given with the right header and secret, so each refusal below
    // is down to the payload's content.
    const auto decode = [](const std::string& payload) {
        return access::decode_token(forge(kHs256, payload), kSecret, kNow);
    };

    // Optional and defaulted keys; unknown keys are ignored; keys in any order.
    auto minimal = decode(fmt::format(
        R"({{"typ":"x","permissions":["a"],"exp":{},"iat":1,"role":"chef","business_id":"b","org_id":"o","sub":"s"}})",
        exp));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->outlet_id, std::nullopt);
    EXPECT_EQ(minimal->device_id, std::nullopt);
    EXPECT_EQ(minimal->permissions, std::vector<std::string>{"a"});

    auto no_permissions = decode(
        fmt::format(R"({{"sub":"s","org_id":"o","business_id":"b","role":"r","exp":{},"iat":1}})", exp));
    ASSERT_TRUE(no_permissions) << no_permissions.error();
    EXPECT_TRUE(no_permissions->permissions.empty());

    // Texts are taken as they stand.
    auto spaced = decode(fmt::format(
        R"({{"sub":" s ","org_id":"o","business_id":"b","role":"Owner","exp":{},"iat":1,"outlet_id":null}})", exp));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->sub, " s ");
    EXPECT_EQ(spaced->role, "Owner");

    // Each required key is required; a key given twice is an error.
    for (const char* missing : {"sub", "org_id", "business_id", "role", "exp", "iat"}) {
        nlohmann::json p = {{"sub", "s"},  {"org_id", "o"}, {"business_id", "b"},
                            {"role", "r"}, {"exp", exp},    {"iat", 1}};
        // Exactly one key is taken from an otherwise complete payload, so a refusal can be pinned
        // on that key.
        p.erase(missing);
        EXPECT_FALSE(decode(p.dump())) << missing;
    }
    // Written as text because a JSON object built in code cannot hold the same key twice.
    EXPECT_FALSE(decode(
        fmt::format(R"({{"sub":"s","sub":"t","org_id":"o","business_id":"b","role":"r","exp":{},"iat":1}})", exp)));
    // exp must be a number; a string in its place is refused rather than converted.
    EXPECT_FALSE(decode(R"({"sub":"s","org_id":"o","business_id":"b","role":"r","exp":"soon","iat":1})"));
}

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
    std::string bytes;
    // Lengths 0 to 39 cover the empty text and every remainder modulo 3, so each possible ending
    // is met. The OpenSSL-based b64url is the independent reference.
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(base::base64url_encode(bytes), b64url(bytes)) << n;
        EXPECT_EQ(base::base64url_decode(b64url(bytes)), bytes) << n;
        // The cast keeps the low 8 bits: 250, then 287 - 256 = 31, and so on. The first byte, 250,
        // begins with the bits 111110, value 62, so the '-' of the URL alphabet appears from the
        // start.
        bytes.push_back(static_cast<char>(n * 37 + 250));
    }
    EXPECT_EQ(base::base64url_decode("QQ"), "A");
    EXPECT_EQ(base::base64url_decode("QUI"), "AB");
    // Padding, the standard alphabet, a lone last character, and stray low
    // bits in the last character ("QR", "QUJ") are all refused.
    for (const char* bad : {"QQ==", "QQ=", "a+b_", "a/b-", "Q", "QR", "QUJ", "a b"}) {
        // In "QQ" the last 4 bits are spare and zero. "QR" differs only in those bits and would
        // also yield "A", so accepting it would give one byte string several spellings.
        EXPECT_EQ(base::base64url_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace plivon::access_test
