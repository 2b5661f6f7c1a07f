// The availability map built from the rows of the availability query: each
// row's manual mark, counted quantity and oversell permission against the
// business default, case by case.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "areas/availability/service.hpp"
#include "json/writer.hpp"

namespace plivon::availability_test {
namespace {

using availability::AvailabilityRow;

TEST(AvailabilityMap, EachRowAgainstTheBusinessDefault) {
    // No rows give an empty map, whatever the business default.
    EXPECT_TRUE(availability::build_availability_map({}, true).empty());

    // The first three optionals and business_allows are the input. The remaining members are
    // expected results, with an empty reason where none is to be given.
    struct Case {
        const char* name;
        std::optional<std::int64_t> manual_flag;
        std::optional<double> stored_quantity;
        std::optional<std::int64_t> allow_oversell;
        bool business_allows;
        bool in_stock;
        bool marked_manually;
        std::optional<double> quantity;
        std::optional<std::string> reason;
    };
    // A manual 0 beats everything, even 12 in stock. Without a mark, a count above zero is in
    // stock; at or below zero the item's own permission decides, and the business default applies
    // when the item has none. An oversold item is in stock but still has the reason "quantity".
    // Rounding to three decimals comes before the test for zero: 0.0004 becomes 0 and is refused,
    // while 2.4567 becomes 2.457.
    const std::vector<Case> cases = {
        {"marked finished with stock", 0, 12.0, std::nullopt, true, false, true, 12.0, "manual"},
        {"marked available, not counted", 1, std::nullopt, std::nullopt, false, true, false, std::nullopt,
         std::nullopt},
        {"nothing left, business refuses", std::nullopt, 0.0, std::nullopt, false, false, false, 0.0, "quantity"},
        {"nothing left, business allows", std::nullopt, 0.0, std::nullopt, true, true, false, 0.0, "quantity"},
        {"the item's own 0 wins", std::nullopt, 0.0, 0, true, false, false, 0.0, "quantity"},
        {"2 counts as allowed", std::nullopt, 0.0, 2, false, true, false, 0.0, "quantity"},
        {"a trace rounds to nothing", std::nullopt, 0.0004, std::nullopt, false, false, false, 0.0, "quantity"},
        {"three decimals shown", std::nullopt, 2.4567, std::nullopt, false, true, false, 2.457, std::nullopt},
        {"below zero", std::nullopt, -1.5, std::nullopt, false, false, false, -1.5, "quantity"},
    };
    for (const Case& c : cases) {
        const AvailabilityRow row{"a", c.manual_flag, c.stored_quantity, c.allow_oversell};
        auto map = availability::build_availability_map({row}, c.business_allows);
        ASSERT_EQ(map.size(), 1u) << c.name;
        const availability::ItemAvailability& a = map.at("a");
        EXPECT_EQ(a.item_id, "a") << c.name;
        EXPECT_EQ(a.in_stock, c.in_stock) << c.name;
        EXPECT_EQ(a.marked_manually, c.marked_manually) << c.name;
        EXPECT_EQ(a.quantity, c.quantity) << c.name;
        // Nothing is held in a freshly built map, so available equals quantity, including the
        // empty value of an item that is not counted. Held amounts come in later through
        // apply_held_quantities.
        EXPECT_EQ(a.available, c.quantity) << c.name;
        EXPECT_EQ(a.held, 0.0) << c.name;
        EXPECT_EQ(a.reason, c.reason) << c.name;
    }

    // A later row of the same id replaces the earlier one.
    auto map = availability::build_availability_map({{"a", 0, 1.0, std::nullopt}, {"a", std::nullopt, 3.0, 1}}, false);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("a").quantity, 3.0);
    EXPECT_FALSE(map.at("a").marked_manually);
}

TEST(AvailabilityMap, TheListTextIsTheWritersOfTheReplies) {
    // Ids that need escaping, counts written plainly and with exponents, a
    // negative zero, held and not, every reason and none.
    availability::AvailabilityMap map;
    // The empty map is tried first, since it has no element for the brackets to enclose.
    EXPECT_EQ(availability::encode_availability_list(map), "[]");
    const std::vector<AvailabilityRow> rows = {
        {"plain", std::nullopt, 12.0, std::nullopt},      {"quote\"back\\slash", 0, 2.5, std::nullopt},
        {"tab\tnew\nline\x01", 1, std::nullopt, 1},       {"big", std::nullopt, 1e17, std::nullopt},
        {"tiny", std::nullopt, 0.001, std::nullopt},      {"negative", std::nullopt, -3.25, 0},
        {"minus-zero", std::nullopt, -0.0, std::nullopt}, {"\xc3\xa9t\xc3\xa9", std::nullopt, 1234567.125, 1},
    };
    map = availability::build_availability_map(rows, false);
    // The whole of "tiny" is held: 0.001 - 0.001 leaves nothing, so its reason turns to "quantity"
    // although the stored count is above zero. "plain" keeps 12 - 4.5 = 7.5.
    availability::apply_held_quantities(map, {{"plain", 4.5}, {"big", 1.0}, {"tiny", 0.001}, {"negative", 0.0}});
    // These two make sure that the map really contains the held cases before the texts are
    // compared.
    ASSERT_EQ(map.at("tiny").reason, "quantity");
    ASSERT_EQ(map.at("plain").held, 4.5);
    // encode_availability_list writes the text by itself, and the general writer applied to
    // availability_replies is the reference. The two must agree byte for byte, so a field added to
    // one has to be added to the other.
    EXPECT_EQ(availability::encode_availability_list(map), json::to_json(availability::availability_replies(map)));
    // One entry at a time, so a failure names the id that caused it and the list is also tried
    // without a separator.
    for (const auto& [id, a] : map) {
        availability::AvailabilityMap one;
        one.emplace(id, a);
        EXPECT_EQ(availability::encode_availability_list(one), json::to_json(availability::availability_replies(one)))
            << id;
    }
}

TEST(AvailabilityMap, QuantitiesAreWrittenAsTheWriterWritesThem) {
    // Whole thousandths of every size up to the largest written plainly,
    // values that are not whole thousandths (never made by the rounding, but
    // a record may hold them), the limits of plain and exponent notation,
    // negatives, infinities and NaN.
    std::vector<double> values = {0.1 + 0.2,
                                  1.0 / 3.0,
                                  0.0005,
                                  0.0015,
                                  123.4565,
                                  1e-7,
                                  5e-324,
                                  999999999999.999,
                                  1e12,
                                  -999999999999.999,
                                  1e12 + 0.5,
                                  1e15,
                                  1e16,
                                  1e17,
                                  -1e17,
                                  2.5e-3,
                                  4503599627370495.5,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -0.0,
                                  0.0};
    // Every thousandth from -2.5 to 2.5, which covers zero, one, two and three decimals on both
    // sides of zero.
    for (int n = -2500; n <= 2500; ++n) values.push_back(n / 1000.0);
    // n runs 1, 10, 73, 514 and so on, reaching every magnitude in few steps with varied digits.
    // The bound keeps the last product near 7e15, far from overflowing 64 bits.
    for (std::int64_t n = 1; n < 1'000'000'000'000'000; n = n * 7 + 3) {
        values.push_back(static_cast<double>(n) / 1000.0);
        values.push_back(-static_cast<double>(n) / 1000.0);
        values.push_back(static_cast<double>(n));
    }
    availability::AvailabilityMap map;
    for (std::size_t i = 0; i < values.size(); ++i) {
        availability::ItemAvailability a;
        // The index makes the ids unique; emplace would silently drop a value whose id was already
        // there.
        a.item_id = "i" + std::to_string(i);
        a.quantity = values[i];
        // The three numbers of a record come from different places: quantity from the front, held
        // from the back, available in strides of 31. At i = 1 these are values[1], the last but
        // one and values[31]. The 5077 values share no factor with 31, so available meets each of
        // them too; a count divisible by 31 would lose that.
        a.held = values[values.size() - 1 - i];
        a.available = values[(i * 31) % values.size()];
        map.emplace(a.item_id, a);
    }
    const std::string text = availability::encode_availability_list(map);
    // Comparing text also covers NaN, which would not be equal to itself as a number.
    EXPECT_EQ(text, json::to_json(availability::availability_replies(map)));
    // Fixed texts, in case both writers go wrong in the same way. The closing comma marks the end
    // of the number, so 0.001 is not found inside 0.0015.
    EXPECT_NE(text.find(R"("quantity":-2.5,)"), std::string::npos);
    EXPECT_NE(text.find(R"("quantity":0.001,)"), std::string::npos);
    EXPECT_NE(text.find(R"("quantity":999999999999.999,)"), std::string::npos);
}

}  // namespace
}  // namespace plivon::availability_test
