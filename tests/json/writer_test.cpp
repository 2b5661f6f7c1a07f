/*
 * Compares the JSON writer's output, character by character, with expected texts for reals,
 * strings, described records and generic nlohmann values. Finite reals are also read back to show
 * that no precision is lost. The Omitting record exists to try the two naming rules the sample
 * records do not show here: keys left out when absent, and a field name with a trailing
 * underscore.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "json/writer.hpp"
#include "support/sample_records.hpp"

namespace plivon {
namespace {

using namespace sample;

TEST(JsonWriter, RealsUseShortestRoundTripFormWithAFraction) {
    // Plain notation reaches from 0.00001 up to 1e15 and gets a ".0" when there is no fraction;
    // 1e-6 and 1e16 already switch to an exponent, without ".0". JSON has no NaN or infinity, so
    // these become null.
    const std::vector<std::pair<double, std::string>> cases = {
        {120.0, "120.0"},
        {150, "150.0"},
        {0.1, "0.1"},
        {12.5, "12.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.25, "-3.25"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {2.5e-7, "2.5e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {10.4, "10.4"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::format_f64(value), text) << value;
        if (std::isfinite(value)) {
            // What is written reads back to the same double.
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        }
    }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
    std::string out;
    json::write_string(out, "a\"b\\c/\n\t\r\b\f\x01\x1f\x7f \xC3\xA9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f \xC3\xA9\"");
}

TEST(JsonWriter, RecordsKeepDeclaredOrderAndWriteAbsentOptionalsAsNull) {
    access::Claims c;
    c.sub = "u1";
    c.org_id = "o";
    c.business_id = "b";
    c.role = "owner";
    c.exp = 1700000000;
    c.iat = 1699990000;
    EXPECT_EQ(json::to_json(c),
              R"({"sub":"u1","org_id":"o","business_id":"b","outlet_id":null,"role":"owner","exp":1700000000,)"
              R"("iat":1699990000,"device_id":null,"permissions":[]})");

    ClosingCountItem item{"i1", "Rice", "kg", std::nullopt};
    EXPECT_EQ(json::to_json(item), R"({"item_id":"i1","name":"Rice","unit":"kg","status":null})");

    ExpenseCategory cat{"e", "b", "Gas", "501", 3, "t1", "t2", std::nullopt};
    EXPECT_EQ(json::to_json(cat), R"({"id":"e","business_id":"b","name":"Gas","account_code":"501","display_order":3,)"
                                  R"("created_at":"t1","updated_at":"t2","deleted_at":null})");
}

// Both b and c are optional, but only b is listed in json_omit_if_absent: when empty, b loses its
// key while c is written as null. The trailing underscore of default_ is dropped in the key.
struct Omitting {
    std::string a;
    std::optional<std::string> b;
    std::optional<double> c;
    std::string default_;
    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"b"};
};
// Boost.Describe knows only the members named here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(Omitting, (), (a, b, c, default_))

TEST(JsonWriter, OmittedKeysAndKeywordFieldNames) {
    EXPECT_EQ(json::to_json(Omitting{"x", std::nullopt, std::nullopt, "d"}), R"({"a":"x","c":null,"default":"d"})");
    EXPECT_EQ(json::to_json(Omitting{"x", "y", 2.0, "d"}), R"({"a":"x","b":"y","c":2.0,"default":"d"})");
}

TEST(JsonWriter, GenericObjectsSortKeysAndKeepInsertionWhenOrdered) {
    nlohmann::json j;
    j["status"] = "ok";
    j["cash_drawer"] = true;
    j["non_latin_print"] = false;
    j["amount"] = 150.0;
    j["n"] = -3;
    // This is the largest 64-bit unsigned value; going through a signed integer or a double would
    // change it.
    j["big"] = std::uint64_t{18446744073709551615ull};
    std::string out;
    json::write_value(out, j);
    EXPECT_EQ(
        out,
        R"({"amount":150.0,"big":18446744073709551615,"cash_drawer":true,"n":-3,"non_latin_print":false,"status":"ok"})");

    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = nullptr;
    out.clear();
    json::write_value(out, o);
    EXPECT_EQ(out, R"({"z":1,"a":null})");
}

}  // namespace
}  // namespace plivon
