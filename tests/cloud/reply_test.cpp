/*
 * Checks how the text of a cloud reply becomes a JSON value, an object or a typed record, and
 * which fault each bad reply gets. Most tests are tables of bodies with the expected fault and the
 * start of its text, where no fault means the body must read. Accepted bodies are often compared
 * with a plain nlohmann parse, so the limits on size, depth and repeated keys may refuse a body
 * but not change the value. Later tests loosen or tighten one limit at a time, then add the checks
 * for shape, status and record fields.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"

namespace plivon {
namespace {

using cloud::ReplyFault;

// The depth counts the brackets themselves: nested_arrays(3) is [[[]]], with the innermost array
// empty.
std::string nested_arrays(int depth) {
    const auto n = static_cast<std::size_t>(depth);
    return std::string(n, '[') + std::string(n, ']');
}

// Objects inside arrays inside objects, `depth` containers in all.
std::string nested_mixed(int depth) {
    // Each opening is written with its closing, and the closings are reversed at the end because
    // the last container opened must close first. For depth 4 the closings collect as }]}] and
    // come out as ]}]}, which gives {"k":[{"k":[1]}]}.
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += i % 2 == 0 ? R"({"k":)" : "[";
        close += i % 2 == 0 ? '}' : ']';
    }
    return open + "1" + std::string(close.rbegin(), close.rend());
}

struct Case {
    const char* name;
    std::string body;
    std::optional<ReplyFault> fault;  // none: read
    std::string text;                 // the start of the error text
};

TEST(CloudReply, BodiesTable) {
    // The rows come in pairs around each rule: 128 levels read and 129 do not, and a key repeated
    // in one object is refused while the same key in two objects is fine. Broken UTF-8 and broken
    // syntax both carry the parser's error 101 in their text, so only the fault tells them apart.
    const std::vector<Case> cases = {
        {"object", R"({"a":1,"b":[{"c":null}]})", std::nullopt, ""},
        {"array", R"([1,2])", std::nullopt, ""},
        {"white space around the value", " \r\n\t{} \n", std::nullopt, ""},
        {"128 nested arrays", nested_arrays(128), std::nullopt, ""},
        {"129 nested arrays", nested_arrays(129), ReplyFault::too_deep, "nested more than 128 deep"},
        {"129 nested objects and arrays", nested_mixed(129), ReplyFault::too_deep, "nested more than 128 deep"},
        {"a key twice at the top", R"({"success":true,"success":false})", ReplyFault::duplicate_key,
         "duplicate field `success`"},
        {"a key twice in a row of a list", R"({"rows":[{"id":"a"},{"id":"b","name":"x","name":"y"}]})",
         ReplyFault::duplicate_key, "duplicate field `name`"},
        {"a key twice deep down", R"({"a":{"b":{"c":{"d":1,"d":1}}}})", ReplyFault::duplicate_key,
         "duplicate field `d`"},
        {"the same key in two objects", R"({"a":{"id":1},"b":{"id":2}})", std::nullopt, ""},
        {"a byte that is not UTF-8 in a text", "{\"name\":\"caf\xff\"}", ReplyFault::bad_utf8,
         "[json.exception.parse_error.101]"},
        {"an overlong form in a key", "{\"\xc0\xaf\":1}", ReplyFault::bad_utf8, "[json.exception.parse_error.101]"},
        {"a cut-off character at the end of a text", "[\"\xe2\x82\"]", ReplyFault::bad_utf8,
         "[json.exception.parse_error.101]"},
        {"UTF-8 that is valid", "{\"name\":\"caf\xc3\xa9 \xe2\x82\xac\"}", std::nullopt, ""},
        {"empty body", "", ReplyFault::syntax, "[json.exception.parse_error.101] parse error at line 1, column 1"},
        {"cut off", R"({"a":)", ReplyFault::syntax, "[json.exception.parse_error.101]"},
        {"text after the value", R"({"a":1} x)", ReplyFault::syntax, "[json.exception.parse_error.101]"},
        {"two values", R"({}{})", ReplyFault::syntax, "[json.exception.parse_error.101]"},
        {"an HTML page", "<html></html>", ReplyFault::syntax, "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = cloud::parse_reply(c.body);
        if (!c.fault) {
            ASSERT_TRUE(read) << read.error().text;
            // The plain parser is the reference, so a new accepted row needs no expected value
            // written out.
            EXPECT_EQ(*read, nlohmann::json::parse(c.body));
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, *c.fault);
        EXPECT_TRUE(read.error().text.starts_with(c.text)) << read.error().text;
    }
}

TEST(CloudReply, TheValueIsBuiltAsTheParserReadsIt) {
    // Every kind of value, lists of objects of lists: what comes back is what
    // a plain parse gives.
    const std::string body = R"({"z":[{"a":[1,-2,3.5,18446744073709551615,-9223372036854775808]},{"b":{"c":[[],{}]}}],
        "t":true,"f":false,"n":null,"s":"\u00e9\ud83d\ude00\n","e":{},"l":[[[{"x":[{"y":"deep"}]}]]]})";
    auto read = cloud::parse_reply(body);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, nlohmann::json::parse(body));
    // The two numbers are the ends of the 64-bit ranges. 18446744073709551615 is 2^64 - 1 and fits
    // only an unsigned integer; -9223372036854775808 is -2^63 and needs a signed one. The
    // comparison above matches numbers by value, so their kinds are checked apart.
    EXPECT_TRUE((*read)["z"][0]["a"][3].is_number_unsigned());
    EXPECT_TRUE((*read)["z"][0]["a"][4].is_number_integer());
    EXPECT_EQ((*read)["l"][0][0][0]["x"][0]["y"], "deep");
}

TEST(CloudReply, SizeBound) {
    cloud::ReplyLimits limits;
    limits.max_bytes = 16;
    const std::string fits = R"({"a":"12345678"})";  // 16 bytes
    ASSERT_EQ(fits.size(), 16U);
    EXPECT_TRUE(cloud::parse_reply(fits, limits));
    // White space after a value is allowed, but it counts towards the size: one space makes 17
    // bytes, and the body is refused although its value is unchanged.
    auto over = cloud::parse_reply(fits + " ", limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fault, ReplyFault::too_large);
    EXPECT_EQ(over.error().text, "the reply is 17 bytes, more than the 16 read");

    // The default bound is the small replies'; the large one is asked for.
    const std::string big = "\"" + std::string(cloud::kSmallReplyBytes, 'x') + "\"";
    auto small = cloud::parse_reply(big);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().fault, ReplyFault::too_large);
    EXPECT_TRUE(cloud::parse_reply(big, cloud::large_reply_limits()));
}

TEST(CloudReply, DepthBoundIsTheCallers) {
    cloud::ReplyLimits limits;
    limits.max_depth = 3;
    // Exactly the bound is accepted, and one level more is refused. The error text names the
    // caller's bound, not the default of 128.
    EXPECT_TRUE(cloud::parse_reply(nested_arrays(3), limits));
    auto deeper = cloud::parse_reply(nested_mixed(4), limits);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().fault, ReplyFault::too_deep);
    EXPECT_EQ(deeper.error().text, "nested more than 3 deep");
}

TEST(CloudReply, RepeatedKeysCanBeLeftToTheRecord) {
    cloud::ReplyLimits limits;
    // With the check off, the parser's own rule stands: the last value wins, so a is 2.
    limits.unique_keys = false;
    auto read = cloud::parse_reply(R"({"a":1,"a":2})", limits);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, nlohmann::json::parse(R"({"a":2})"));
}

// Three steps are checked here: the outermost value must be an object, the body's own faults come
// before that, and read_reply looks at the status.
TEST(CloudReply, ObjectsAndStatus) {
    struct Shape {
        const char* body;
        bool object;
        std::string text;
    };
    for (const Shape& s : std::vector<Shape>{{R"({"a":1})", true, ""},
                                             {"[]", false, "invalid type: array, expected a map"},
                                             {"null", false, "invalid type: null, expected a map"},
                                             {R"("text")", false, "invalid type: string, expected a map"},
                                             {"12", false, "invalid type: number, expected a map"}}) {
        SCOPED_TRACE(s.body);
        auto read = cloud::parse_reply_object(s.body);
        EXPECT_EQ(read.has_value(), s.object);
        if (!read) {
            EXPECT_EQ(read.error().fault, ReplyFault::not_object);
            EXPECT_EQ(read.error().text, s.text);
        }
    }
    // A bad body is refused as such before its shape is looked at.
    auto broken = cloud::parse_reply_object(R"({"a":1,"a":2})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().fault, ReplyFault::duplicate_key);

    cloud::HttpResponse reply;
    reply.body = R"({"ok":true})";
    // Both ends of the 2xx range are read, and 204 gets no special treatment: a body that is there
    // is parsed.
    for (const unsigned status : {200U, 201U, 204U, 299U}) {
        reply.status = status;
        auto read = cloud::read_reply(reply);
        ASSERT_TRUE(read) << status;
        EXPECT_EQ((*read)["ok"], true);
    }
    // The reply still holds the good body from above, so the status alone causes these refusals.
    // 199 and 301 lie just outside and well past the 2xx range.
    for (const auto& [status, line] : std::vector<std::pair<unsigned, std::string>>{{199, "199 <unknown status code>"},
                                                                                    {301, "301 Moved Permanently"},
                                                                                    {404, "404 Not Found"},
                                                                                    {502, "502 Bad Gateway"}}) {
        reply.status = status;
        auto read = cloud::read_reply(reply);
        ASSERT_FALSE(read) << status;
        EXPECT_EQ(read.error().fault, ReplyFault::status);
        EXPECT_EQ(read.error().text, line);
    }
}

struct Token {
    std::string token;
    std::optional<std::string> note;
};
// Describing the members lets the record reader match JSON keys to them by name. A new member must
// be listed here too. note is optional, so a body without it still fits, while token must be
// present.
BOOST_DESCRIBE_STRUCT(Token, (), (token, note))

TEST(CloudReply, Records) {
    struct RecordCase {
        const char* name;
        std::string body;
        bool unique_keys;
        std::optional<ReplyFault> fault;
        std::string text;  // the token read, or the start of the error text
    };
    // unique_keys decides who sees a repeated key first. When true, any repeat is a duplicate_key
    // fault. When false, the record reader still refuses a repeat of its own field, as a record
    // fault, but skips a repeated key it does not know. The depth bound holds either way, even
    // inside a skipped key. Column 12 in the missing field text is the closing brace of
    // {"note":"n"}, which is 12 characters long.
    const std::vector<RecordCase> cases = {
        {"fits", R"({"token":"t","other":[1]})", true, std::nullopt, "t"},
        {"missing field", R"({"note":"n"})", true, ReplyFault::record, "missing field `token` at line 1 column 12"},
        {"wrong type", R"({"token":1})", true, ReplyFault::record,
         "token: invalid type: integer `1`, expected a string"},
        {"a key of the record twice", R"({"token":"a","token":"b"})", true, ReplyFault::duplicate_key,
         "duplicate field `token`"},
        {"a key of the record twice, left to the record", R"({"token":"a","token":"b"})", false, ReplyFault::record,
         "duplicate field `token`"},
        {"another key twice", R"({"token":"a","x":1,"x":2})", true, ReplyFault::duplicate_key, "duplicate field `x`"},
        {"another key twice, left to the record", R"({"token":"a","x":1,"x":2})", false, std::nullopt, "a"},
        // The record reader alone would stop after the value.
        {"text after the record", R"({"token":"a"} trailing)", true, ReplyFault::syntax,
         "[json.exception.parse_error.101]"},
        {"too deep inside a skipped key", R"({"token":"a","x":)" + nested_arrays(200) + "}", false,
         ReplyFault::too_deep, "nested more than 128 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud::ReplyLimits limits;
        limits.unique_keys = c.unique_keys;
        auto read = cloud::read_reply_record<Token>(c.body, limits);
        if (!c.fault) {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(read->token, c.text);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, *c.fault);
        EXPECT_TRUE(read.error().text.starts_with(c.text)) << read.error().text;
    }
}

}  // namespace
}  // namespace plivon
