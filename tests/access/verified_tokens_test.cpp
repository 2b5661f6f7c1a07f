// The tokens verified last: found by their whole text under the secret they
// were checked with, each with the one caller every request of it shares,
// and bounded by count and by bytes, the oldest going first.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "access/claims.hpp"
#include "access/verified_tokens.hpp"

namespace plivon {
namespace {

using access::VerifiedTokens;

std::shared_ptr<const access::Claims> caller(const std::string& sub, std::size_t permissions = 0) {
    access::Claims c;
    c.sub = sub;
    c.business_id = "biz-1";
    c.role = "waiter";
    c.exp = 2000;
    for (std::size_t i = 0; i < permissions; ++i) c.permissions.push_back("orders:view:" + std::to_string(i));
    return std::make_shared<const access::Claims>(std::move(c));
}

std::string token(int n) { return "header.payload-" + std::to_string(n) + ".signature"; }

TEST(VerifiedTokens, OnlyTheSameTextUnderTheSameSecretFindsAToken) {
    VerifiedTokens kept;
    const auto claims = caller("u-1", 3);
    kept.keep("secret", token(1), claims);
    const auto found = kept.find("secret", token(1));
    ASSERT_TRUE(found);
    // The caller kept is the one every find shares, not a copy.
    EXPECT_EQ(found.get(), claims.get());
    EXPECT_EQ(kept.find("secret", token(1)).get(), claims.get());
    EXPECT_EQ(found->sub, "u-1");
    EXPECT_EQ(found->permissions.size(), 3u);
    EXPECT_EQ(found->exp, 2000);
    for (const std::string& other : {token(2), token(1) + "x", token(1).substr(1), std::string()}) {
        EXPECT_FALSE(kept.find("secret", other)) << other;
    }
    EXPECT_FALSE(kept.find("other secret", token(1)));
    EXPECT_FALSE(kept.find("secre", token(1)));

    // Kept under another secret: what the first one kept is gone.
    kept.keep("new secret", token(2), caller("u-2"));
    EXPECT_FALSE(kept.find("secret", token(1)));
    EXPECT_FALSE(kept.find("new secret", token(1)));
    EXPECT_TRUE(kept.find("new secret", token(2)));
    EXPECT_EQ(kept.size(), 1u);
}

TEST(VerifiedTokens, CountAndBytesAreBoundedTheOldestGoingFirst) {
    VerifiedTokens by_count(3, std::size_t{1} << 20);
    for (int n = 1; n <= 5; ++n) by_count.keep("s", token(n), caller("u-" + std::to_string(n)));
    EXPECT_EQ(by_count.size(), 3u);
    EXPECT_FALSE(by_count.find("s", token(1)));
    EXPECT_FALSE(by_count.find("s", token(2)));
    for (int n = 3; n <= 5; ++n) EXPECT_TRUE(by_count.find("s", token(n))) << n;
    // Kept again: still once.
    by_count.keep("s", token(5), caller("u-5"));
    EXPECT_EQ(by_count.size(), 3u);

    constexpr std::size_t kBudget = std::size_t{16} * 1024;
    VerifiedTokens by_bytes(1000, kBudget);
    for (int n = 0; n < 200; ++n) {
        by_bytes.keep("s", token(n), caller("u-" + std::to_string(n), 20));
        EXPECT_LE(by_bytes.bytes(), kBudget) << n;
    }
    EXPECT_GT(by_bytes.size(), 1u);
    EXPECT_LT(by_bytes.size(), 200u);
    EXPECT_TRUE(by_bytes.find("s", token(199)));
    EXPECT_FALSE(by_bytes.find("s", token(0)));
    // One token larger than the whole budget is not kept at all.
    by_bytes.keep("s", std::string(kBudget, 'x'), caller("big"));
    EXPECT_FALSE(by_bytes.find("s", std::string(kBudget, 'x')));
    EXPECT_TRUE(by_bytes.find("s", token(199)));
}

}  // namespace
}  // namespace plivon
