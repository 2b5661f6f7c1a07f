// bcrypt hashing and verification of passwords and PINs.

#include <gtest/gtest.h>

#include <crypt.h>
#include <string>

#include "access/password_hash.hpp"

namespace plivon::auth_test {
namespace {

using access::hash_password;
using access::verify_password;

TEST(PasswordHash, FreshSaltEveryTimeAndBothVerify) {
    auto a = access::hash_password("correct horse");
    auto b = access::hash_password("correct horse");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const auto& h : {*a, *b}) {
        EXPECT_EQ(h.size(), 60u);
        EXPECT_EQ(h.substr(0, 7), "$2b$12$");
        EXPECT_TRUE(access::verify_password("correct horse", h));
    }
    // Look-alikes are other bytes.
    for (const char* other : {"correct horse ", " correct horse", "Correct horse", "correct horsf", ""}) {
        EXPECT_FALSE(access::verify_password(other, *a)) << other;
    }
}

TEST(PasswordHash, OtherVersionsAndCostsVerifyAlike) {
    // A cost-10 hash made with the system's bcrypt, then relabelled.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting), nullptr);
    crypt_data data{};
    const std::string hash = crypt_rn("pass word", setting, &data, sizeof data);
    ASSERT_EQ(hash.substr(0, 7), "$2b$10$");
    for (const char* version : {"$2a$", "$2b$", "$2x$", "$2y$"}) {
        const std::string relabelled = version + hash.substr(4);
        EXPECT_TRUE(access::verify_password("pass word", relabelled)) << version;
        EXPECT_FALSE(access::verify_password("pass wore", relabelled)) << version;
    }
}

TEST(PasswordHash, OnlyTheFirst72BytesCount) {
    const std::string base(72, 'p');
    auto h = access::hash_password(base + "tail one");
    ASSERT_TRUE(h);
    EXPECT_TRUE(access::verify_password(base + "another tail", *h));
    EXPECT_FALSE(access::verify_password(std::string(71, 'p'), *h));
}

TEST(PasswordHash, TextsThatAreNoHashNeverVerify) {
    auto h = access::hash_password("1234");
    ASSERT_TRUE(h);
    for (const std::string& stored : {std::string("lcfvz_yftpnhr"), std::string(), h->substr(0, 59), *h + "x",
                                      "$1$" + h->substr(4), "$3b$" + h->substr(4)}) {
        EXPECT_FALSE(access::verify_password("1234", stored)) << stored;
    }
}

}  // namespace
}  // namespace plivon::auth_test
