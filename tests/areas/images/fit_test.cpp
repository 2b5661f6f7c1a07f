// Fitting a picture into a thumbnail box: the size it comes out at.

#include <gtest/gtest.h>

#include <cstdint>

#include "areas/images/codec.hpp"
#include "areas/images/images_fixture.hpp"

namespace plivon::images_test {
namespace {

TEST(FitWithin, KeepsTheAspectAndNeverLetsASideReachZero) {
    const struct {
        int w, h;
        std::uint32_t box_w, box_h;
        std::uint32_t out_w, out_h;
    } cases[] = {
        {4000, 1000, 200, 200, 200, 50},  // wider than the box
        {1000, 4000, 200, 200, 50, 200},  // taller
        {3, 1000, 200, 200, 1, 200},      // 3 x 200 / 1000 rounds down to 0: raised to 1
        {1000, 3, 200, 200, 200, 1},
        {200, 200, 200, 200, 200, 200},   // already the size: kept as it is
        {50, 20, 300, 300, 300, 120},     // smaller pictures are scaled up
        {640, 480, 100, 100, 100, 75},
        // 33.3 wide drops its remainder: a 33 x 100 box, which the picture fits
        // at 33 x 99 (its own aspect, each side rounded).
        {333, 999, 100, 100, 33, 99},
    };
    for (const auto& c : cases) {
        auto decoded = images::decode_picture(picture(c.w, c.h));
        ASSERT_TRUE(decoded) << decoded.error();
        const images::Picture fitted = images::fit_within(*decoded, c.box_w, c.box_h);
        EXPECT_EQ(fitted.width(), c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(fitted.height(), c.out_h) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace plivon::images_test
