/*
 * Raw query strings go through http::read_query into typed structs, and the tests compare either
 * the resulting fields or the exact error text. The three structs differ in what they demand:
 * optional members may be missing, plain strings must be present. BOOST_DESCRIBE_STRUCT lists
 * their members, whose names are the query keys. http::query_to_map is the lenient counterpart: it
 * takes any key and lets a repeated one overwrite the earlier value, where read_query refuses the
 * repeat.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/query_reader.hpp"

namespace plivon::http {
namespace {

struct ItemListParams {
    std::optional<std::string> category_id;
    std::optional<bool> include_raw;
    std::optional<bool> raw_only;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> search;
    std::optional<std::string> sort_by;
};
// Boost.Describe knows just the members listed here, so a field added to the struct has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(ItemListParams, (), (category_id, include_raw, raw_only, page, limit, search, sort_by))

struct LimitParams {
    std::optional<std::string> status;
    // Signed and 64 bits wide, unlike the page and limit above, so negative values are accepted
    // and a number can also be too small.
    std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(LimitParams, (), (status, limit))

struct DateSpanParams {
    // These are not optional, so leaving one out is an error. When several are missing the message
    // names the first in this order: "outlet_id=o1" reports from_date.
    std::string from_date;
    std::string to_date;
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(DateSpanParams, (), (from_date, to_date, outlet_id))

TEST(QueryReader, RefusalMessages) {
    // Numbers are judged after decoding, so "%2B" is a lone plus sign without digits. In
    // "99999999999x" the digits overflow 32 bits before the x is reached, so the size is reported
    // and not the bad character.
    const std::vector<std::pair<std::string, std::string>> items = {
        {"page=abc", "invalid digit found in string"},
        {"page=-1", "invalid digit found in string"},
        {"page=%2B", "invalid digit found in string"},
        // A raw '+' is a space once the query is decoded.
        {"page=+2", "invalid digit found in string"},
        {"page=", "cannot parse integer from empty string"},
        {"page=4294967296", "number too large to fit in target type"},
        {"page=99999999999x", "number too large to fit in target type"},
        {"include_raw=1", "provided string was not `true` or `false`"},
        {"include_raw=True", "provided string was not `true` or `false`"},
        {"include_raw=", "provided string was not `true` or `false`"},
        {"search=a&search=b", "duplicate field `search`"},
        {"page=1&page=1", "duplicate field `page`"},
    };
    for (const auto& [query, message] : items) {
        auto r = http::read_query<ItemListParams>(query);
        ASSERT_FALSE(r) << query;
        EXPECT_EQ(r.error(), message) << query;
    }
    // The two long numbers lie one step outside the signed 64-bit range, one at each end.
    const std::vector<std::pair<std::string, std::string>> limits = {
        {"limit=", "cannot parse integer from empty string"},
        {"limit=-", "invalid digit found in string"},
        {"limit=9223372036854775808", "number too large to fit in target type"},
        {"limit=-9223372036854775809", "number too small to fit in target type"},
    };
    for (const auto& [query, message] : limits) {
        auto r = http::read_query<LimitParams>(query);
        ASSERT_FALSE(r) << query;
        EXPECT_EQ(r.error(), message) << query;
    }
    EXPECT_EQ(http::read_query<DateSpanParams>("outlet_id=o1").error(), "missing field `from_date`");
    EXPECT_EQ(http::read_query<DateSpanParams>("from_date=a&outlet_id=o1").error(), "missing field `to_date`");
}

TEST(QueryReader, AcceptedValues) {
    // "%2B2" decodes to "+2", which reads as 2, while a raw "+2" becomes " 2" and is refused
    // above. "Search" is a different key from "search", so it is no duplicate, and the broken
    // escape in the unknown foo does no harm.
    auto r = http::read_query<ItemListParams>(
        "page=%2B2&limit=4294967295&include_raw=false&search=a+b&Search=x&foo=%ZZ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->page, 2u);
    EXPECT_EQ(r->limit, 4294967295u);
    EXPECT_EQ(r->include_raw, false);
    EXPECT_EQ(r->search, "a b");
    EXPECT_FALSE(r->category_id);

    EXPECT_EQ(http::read_query<ItemListParams>("search=a%20b")->search, "a b");
    // The first three bytes are a valid euro sign. The lone FF is not valid UTF-8 and is replaced
    // by U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(http::read_query<ItemListParams>("search=%E2%82%AC%FF")->search, "\xE2\x82\xAC\xEF\xBF\xBD");
    // A percent sign without two hex digits after it stays as it is.
    EXPECT_EQ(http::read_query<ItemListParams>("search=100%")->search, "100%");

    auto status = http::read_query<LimitParams>("status=&limit=-5");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "");
    EXPECT_EQ(status->limit, -5);
    // A key without "=" counts as present with an empty value, which differs from a missing key,
    // where the optional stays unset.
    EXPECT_EQ(http::read_query<LimitParams>("status")->status, "");
    EXPECT_FALSE(http::read_query<LimitParams>("Status=open")->status);
    EXPECT_FALSE(http::read_query<LimitParams>("")->status);
    // Empty pieces between ampersands are skipped and do not count as fields.
    EXPECT_EQ(http::read_query<LimitParams>("&&status=a&&")->status, "a");

    auto span = http::read_query<DateSpanParams>("from_date=2026-01-01&to_date=2026-01-02&outlet_id=o");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->to_date, "2026-01-02");
}

TEST(QueryReader, OpenMapKeepsTheLastValue) {
    auto m = http::query_to_map("token=a&token=b&x");
    EXPECT_EQ(m["token"], "b");
    EXPECT_EQ(m["x"], "");
}

}  // namespace
}  // namespace plivon::http
