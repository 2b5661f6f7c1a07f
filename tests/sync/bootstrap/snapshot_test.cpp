// The decoding of the cloud's outlet snapshot: what decodes, what fails the
// whole reply, and the bounds a hostile reply meets.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sync/bootstrap/snapshot.hpp"

namespace plivon::sync::bootstrap {
namespace {

// Each test hands a JSON text to decode_snapshot and reads the result, which holds either a
// snapshot or an error text. Rows are not parsed into records: the lists hold handles, and the
// snapshot's own text() gives back the JSON of one row. Refused bodies sit in a table beside a
// piece of the expected error, so the wording around that piece may change freely. The size tests
// pass their own small SnapshotLimits, except for the last call, which meets the defaults.
TEST(SnapshotDecoding, AnEmptyObjectIsAnEmptySnapshot) {
    auto s = decode_snapshot("  {}\n");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(s->global.items.empty());
    EXPECT_TRUE(s->outlet.outlet.empty());
    EXPECT_FALSE(s->business.has_value());
    EXPECT_EQ(s->snapshot_at, 0);
    EXPECT_EQ(s->server_time, "");
}

TEST(SnapshotDecoding, RowsStayAsTheyCame) {
    auto s = decode_snapshot(
        R"({"global":{"items":[7,"x",null,{"id":"a","n":[1,{"k":2}]}],"staff_roles":[{"id":"r"}]},)"
        R"("outlet":{"outlet":[{"id":"o"}]},"business":{"id":"b"},"snapshot_at":-5,"server_time":"t",)"
        R"("suppliers":{"whatever":[1,2]}})");
    // The top-level suppliers holds an object here and the body still decodes, while suppliers
    // inside global must be a sequence or the reply is refused.
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ(s->global.items.size(), 4u);
    // A row may be any JSON value, even a number or null, and its text keeps the JSON form, quotes
    // included.
    EXPECT_EQ(s->text(s->global.items[0]), "7");
    EXPECT_EQ(s->text(s->global.items[1]), "\"x\"");
    EXPECT_EQ(s->text(s->global.items[2]), "null");
    EXPECT_EQ(s->text(s->global.items[3]), R"({"id":"a","n":[1,{"k":2}]})");
    // The key staff_roles fills the same list as roles, which is why a body carrying both counts
    // as a duplicate field.
    ASSERT_EQ(s->global.roles.size(), 1u);
    EXPECT_EQ(s->text(s->global.roles[0]), R"({"id":"r"})");
    ASSERT_TRUE(s->business.has_value());
    EXPECT_EQ(s->text(*s->business), R"({"id":"b"})");
    EXPECT_EQ(s->snapshot_at, -5);
    EXPECT_EQ(s->server_time, "t");
}

TEST(SnapshotDecoding, TheArrayFormAndEscapedKeysRead) {
    auto s = decode_snapshot(R"([{"\u0069tems":[1]}, [[{"id":"o"}]], null, 9])");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->global.items.size(), 1u);
    EXPECT_EQ(s->outlet.outlet.size(), 1u);
    EXPECT_FALSE(s->business.has_value());
    EXPECT_EQ(s->snapshot_at, 9);
}

struct Refusal {
    const char* name;
    std::string body;
    const char* says;  // a piece of the error text
};

TEST(SnapshotDecoding, ABreachFailsTheWholeReply) {
    // Some bodies sit just past an edge: 9223372036854775808 is one more than an i64 holds, the
    // array form has six elements for five fields, and 01 ends as a number after its 0, so the 1
    // stands where a comma or bracket must be.
    const std::vector<Refusal> cases = {
        {"roles twice under two names", R"({"global":{"roles":[],"staff_roles":[]}})", "duplicate field `roles`"},
        {"a top-level key twice", R"({"snapshot_at":1,"snapshot_at":2})", "duplicate field `snapshot_at`"},
        {"a null list", R"({"outlet":{"tables":null}})", "invalid type: null, expected a sequence"},
        {"a fractional snapshot time", R"({"snapshot_at":1.0})", "expected i64"},
        {"a snapshot time out of range", R"({"snapshot_at":9223372036854775808})", "expected i64"},
        {"a text snapshot time", R"({"snapshot_at":"1"})", "expected i64"},
        {"a null server time", R"({"server_time":null})", "expected a string"},
        {"suppliers of global that are a number", R"({"global":{"suppliers":3}})", "expected a sequence"},
        {"text after the object", R"({} x)", "trailing characters"},
        {"a number at the top", "5", "expected struct SyncBootstrapResponse"},
        {"surplus elements of the array form", R"([{},{},null,0,"",1])", "invalid length 6"},
        {"a key twice inside a row", R"({"global":{"items":[{"id":"a","id":"b"}]}})", "duplicate key `id`"},
        {"invalid UTF-8 in a row", "{\"global\":{\"items\":[\"\xff\"]}}", "invalid UTF-8"},
        {"an overlong UTF-8 form", "{\"global\":{\"items\":[\"\xc0\xaf\"]}}", "invalid UTF-8"},
        {"a lone surrogate", R"({"global":{"items":["\ud800"]}})", "unpaired surrogate"},
        {"a raw control character", "{\"global\":{\"items\":[\"a\x01\"]}}", "control character"},
        {"a broken number", R"({"global":{"items":[01]}})", "expected `,` or `]`"},
        {"an unfinished body", R"({"global":{"items":[)", "EOF"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = decode_snapshot(c.body);
        // The assertion ends the test at the first body that decodes, since error() has nothing to
        // give for a snapshot.
        ASSERT_FALSE(s.has_value());
        EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
    }
}

TEST(SnapshotDecoding, HostileSizesAreBounded) {
    SnapshotLimits limits;
    limits.max_rows = 3;
    limits.max_string_bytes = 16;
    limits.max_depth = 4;
    // The row bound counts across lists: two items and two customers make 4 rows, over the limit
    // of 3, though neither list passes it alone.
    auto many = decode_snapshot(R"({"global":{"items":[1,2],"customers":[3,4]}})", limits);
    ASSERT_FALSE(many.has_value());
    EXPECT_NE(many.error().find("more than 3 rows"), std::string::npos) << many.error();

    auto long_text = decode_snapshot(R"({"global":{"items":[")" + std::string(17, 'a') + R"("]}})", limits);
    ASSERT_FALSE(long_text.has_value());
    EXPECT_NE(long_text.error().find("longer than 16 bytes"), std::string::npos) << long_text.error();
    // The bound is inclusive: 16 bytes pass where 17 were refused.
    EXPECT_TRUE(decode_snapshot(R"({"global":{"items":[")" + std::string(16, 'a') + R"("]}})", limits).has_value());

    auto deep = decode_snapshot(R"({"global":{"items":[[[[[1]]]]]}})", limits);
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().find("nested too deeply"), std::string::npos) << deep.error();

    // The default bounds: a 10 MB text is refused.
    auto huge = decode_snapshot(R"({"global":{"customers":[{"name":")" +
                                std::string(std::size_t{10} * 1024 * 1024, 'x') + R"("}]}})");
    ASSERT_FALSE(huge.has_value());
    EXPECT_NE(huge.error().find("longer than 1048576 bytes"), std::string::npos);
}

}  // namespace
}  // namespace plivon::sync::bootstrap
