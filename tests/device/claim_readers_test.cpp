// Readers of cloud token claims: decoding rules and absent answers.

#include <gtest/gtest.h>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "device/claim_readers.hpp"

namespace plivon::access_test {
namespace {

using namespace device;

std::string seg(std::string_view json) { return base::base64url_encode(json); }
std::string token_with(std::string_view claims_json) { return "h." + seg(claims_json) + ".sig"; }

// Standard base64 with padding, for the lenient reader.
std::string padded(std::string s) {
    while (s.size() % 4) s.push_back('=');
    return s;
}

TEST(ClaimReaders, TokensThatCannotBeRead) {
    const std::int64_t now = 1000;
    for (const std::string& token :
         {std::string("no-dots-at-all"), std::string(""), std::string("h."), token_with("not json"),
          token_with("{\"exp\":1} x"), std::string("h.") + "Q" + ".s"}) {
        EXPECT_EQ(device::decode_token_claims(token), std::nullopt) << token;
        EXPECT_FALSE(device::is_device_token(token)) << token;
        EXPECT_EQ(device::token_business_id(token), std::nullopt) << token;
        EXPECT_EQ(device::token_seconds_left(token, now), std::nullopt) << token;
        EXPECT_TRUE(device::token_expires_within(token, 1, now)) << token;
    }
}

TEST(ClaimReaders, SegmentFormsAcceptedByEachDecoding) {
    const std::int64_t now = 1000;
    // Chosen so the claims segment needs padding and holds '-' or '_'.
    std::string url;
    for (int n = 0; n < 12; ++n) {
        url = seg(R"({"exp":100000,"business_id":"b","typ":"device","pad":")" + std::string(n, '?') + R"(>>"})");
        if (url.size() % 4 != 0 && url.find_first_of("-_") != std::string::npos) break;
    }
    ASSERT_NE(url.size() % 4, 0u);
    ASSERT_NE(url.find_first_of("-_"), std::string::npos) << url;

    // Two segments only, no padding: every reader reads it.
    const std::string two = "h." + url;
    EXPECT_TRUE(device::is_device_token(two));
    EXPECT_EQ(device::token_business_id(two), "b");
    EXPECT_EQ(device::token_seconds_left(two, now), 99000);
    EXPECT_FALSE(device::token_expires_within(two, 1, now));
    // More than three segments: the second is still read.
    EXPECT_TRUE(device::is_device_token("h." + url + ".s.t"));

    // Correct padding: both decodings read it.
    const std::string with_padding = "h." + padded(url) + ".s";
    EXPECT_TRUE(device::is_device_token(with_padding));
    EXPECT_FALSE(device::token_expires_within(with_padding, 1, now));
    // Too much padding: trailing '=' are dropped by one reader, fatal to the other.
    const std::string over_padded = "h." + padded(url) + "====.s";
    EXPECT_TRUE(device::is_device_token(over_padded));
    EXPECT_TRUE(device::token_expires_within(over_padded, 1, now));

    // The standard alphabet: only the lenient reader reads it.
    std::string standard = url;
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    const std::string std_token = "h." + standard + ".s";
    EXPECT_EQ(device::decode_token_claims(std_token), std::nullopt);
    EXPECT_FALSE(device::is_device_token(std_token));
    EXPECT_FALSE(device::token_expires_within(std_token, 1, now));

    // Data characters numbering 1 modulo 4 fail both.
    const std::string odd = "h." + url.substr(0, (url.size() / 4) * 4 + 1) + ".s";
    EXPECT_EQ(device::decode_token_claims(odd), std::nullopt);
    EXPECT_TRUE(device::token_expires_within(odd, 1, now));
}

TEST(ClaimReaders, ClaimValues) {
    struct Case {
        std::string claims;
        bool device;
        std::optional<std::string> business;
        std::optional<std::int64_t> left;  // at now = 1000
    };
    const Case cases[] = {
        {R"({"typ":"device"})", true, std::nullopt, std::nullopt},
        {R"({"typ":"Device"})", false, std::nullopt, std::nullopt},
        {R"({"typ":"device "})", false, std::nullopt, std::nullopt},
        {R"({"typ":1})", false, std::nullopt, std::nullopt},
        {R"({"business_id":""})", false, std::nullopt, std::nullopt},
        {R"({"business_id":" "})", false, " ", std::nullopt},
        {R"({"business_id":7})", false, std::nullopt, std::nullopt},
        {R"({"exp":1500})", false, std::nullopt, 500},
        {R"({"exp":-5})", false, std::nullopt, -1005},
        {R"({"exp":1500.0})", false, std::nullopt, std::nullopt},
        {R"({"exp":1.5e3})", false, std::nullopt, std::nullopt},
        {R"({"exp":"1500"})", false, std::nullopt, std::nullopt},
        {R"({"exp":9223372036854775808})", false, std::nullopt, std::nullopt},
        {R"({"exp":9223372036854775807})", false, std::nullopt, 9223372036854774807},
        {R"(["typ","device"])", false, std::nullopt, std::nullopt},
        {R"("device")", false, std::nullopt, std::nullopt},
        {" {\"typ\":\"device\",\"exp\":0} ", true, std::nullopt, -1000},
    };
    for (const auto& c : cases) {
        const std::string token = token_with(c.claims);
        EXPECT_EQ(device::is_device_token(token), c.device) << c.claims;
        EXPECT_EQ(device::token_business_id(token), c.business) << c.claims;
        EXPECT_EQ(device::token_seconds_left(token, 1000), c.left) << c.claims;
        if (!c.left) {
            EXPECT_TRUE(device::token_expires_within(token, 1000000, 1000)) << c.claims;
        }
    }
    // Claims that are not an object are still returned as they are.
    EXPECT_EQ(device::decode_token_claims(token_with(R"(["a"])")), nlohmann::json::parse(R"(["a"])"));
}

TEST(ClaimReaders, ExpiresWithinBoundary) {
    const std::int64_t now = 1'700'000'000;
    const std::string exact = token_with(R"({"exp":)" + std::to_string(now + std::int64_t{2} * 3600) + "}");
    EXPECT_FALSE(device::token_expires_within(exact, 2, now));
    EXPECT_TRUE(device::token_expires_within(exact, 2, now + 1));
    const std::string past = token_with(R"({"exp":)" + std::to_string(now - 1) + "}");
    EXPECT_TRUE(device::token_expires_within(past, 0, now));
    EXPECT_TRUE(device::token_expires_within(past, 48, now));
    EXPECT_EQ(device::token_seconds_left(past, now), -1);
    // Extreme values compare correctly instead of wrapping round.
    const std::string far_past = token_with(R"({"exp":-9223372036854775807})");
    EXPECT_TRUE(device::token_expires_within(far_past, 1, now));
    EXPECT_EQ(device::token_seconds_left(far_past, now), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace plivon::access_test
