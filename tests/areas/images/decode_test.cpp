// Decoding a picture that breaks off part-way: refused every time, and the
// process lives on.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "areas/images/codec.hpp"
#include "areas/images/images_fixture.hpp"

namespace plivon::images_test {
namespace {

// The decoder splits a picture among workers; a verdict that depends on
// which worker ran first shows only over many tries, so each cut-short
// picture is decoded again and again.
TEST(DecodePicture, APictureCutShortIsRefusedEveryTime) {
    constexpr int kTries = 300;
    const struct {
        const char* format;
        std::size_t kept_percent;  // the share of the file that arrives
    } cases[] = {{"png", 50}, {"png", 80}, {"jpg", 60}, {"webp", 60}};
    for (const auto& c : cases) {
        const std::string whole = picture(64, 64, {200, 40, 10}, c.format);
        ASSERT_TRUE(images::decode_picture(whole)) << c.format;
        const std::string cut = whole.substr(0, whole.size() * c.kept_percent / 100);
        int accepted = 0;
        for (int i = 0; i < kTries; ++i) accepted += images::decode_picture(cut).has_value() ? 1 : 0;
        EXPECT_EQ(accepted, 0) << c.format << " cut to " << c.kept_percent << "% of its " << whole.size() << " bytes";
    }
}

}  // namespace
}  // namespace plivon::images_test
