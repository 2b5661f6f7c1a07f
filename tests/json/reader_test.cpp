/*
 * Feeds literal JSON texts to json::read and compares the decoded fields, or the exact error text
 * and category, with expected values. The two helper templates reduce a refused body to the part a
 * test compares. The BodyReader test goes one layer up: it builds whole requests and checks which
 * status and plain text http::read_json_body gives for each refusal. The expected texts carry
 * exact columns, so editing a body usually means recounting them.
 */
#include "json/reader.hpp"
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "support/sample_records.hpp"

namespace plivon {
namespace {

using json::read;
using namespace sample;
using http::Request;

template <typename T>
std::string error_of(std::string_view body) {
    auto r = read<T>(body);
    if (r) return "<decoded>";
    return r.error().to_string();
}

template <typename T>
json::ErrorCategory category_of(std::string_view body) {
    // Unlike error_of, this does not test for success first, so call it only with a body that read
    // refuses.
    return read<T>(body).error().category;
}

TEST(JsonReader, DecodesObjectsIgnoringUnknownKeysAndTrailingText) {
    // Text after the closing brace does not fail the read, whereas a surplus element in the array
    // form does, as the next test shows.
    auto select = read<SelectOutletRequest>(R"({"outlet_id":"o1","business_id":"b9"} stray)");
    ASSERT_TRUE(select);
    EXPECT_EQ(select->outlet_id, "o1");

    // The unknown key comes first and holds an object inside an array, so a whole nested value
    // must be skipped to reach tenant_id.
    auto sign_in = read<SignInRequest>(R"({"extra":[1,{"a":null}],"tenant_id":"t","username":"u@x","password":" p ",)"
                                       R"("device_info":{"name":"Till","identifier":"id-1","more":true}})");
    ASSERT_TRUE(sign_in);
    EXPECT_EQ(sign_in->password, " p ");
    EXPECT_EQ(sign_in->device_info.identifier, "id-1");
}

TEST(JsonReader, ArrayFormTakesValuesInFieldOrder) {
    auto sign_in = read<SignInRequest>(R"(["t","u","p",["n","i"]])");
    ASSERT_TRUE(sign_in);
    EXPECT_EQ(sign_in->tenant_id, "t");
    EXPECT_EQ(sign_in->device_info.name, "n");
    EXPECT_EQ(sign_in->device_info.identifier, "i");

    // An array may end before an optional field, which then stays empty; for the required fields
    // below the same shortage is an invalid length error.
    auto logout = read<LogoutRequest>("[]");
    ASSERT_TRUE(logout);
    EXPECT_FALSE(logout->reason);

    EXPECT_EQ(error_of<SignInRequest>(R"(["t","u"])"),
              "invalid length 2, expected struct SignInRequest with 4 elements at line 1 column 9");
    EXPECT_EQ(error_of<SelectOutletRequest>("[]"),
              "invalid length 0, expected struct SelectOutletRequest with 1 element at line 1 column 2");
    // The single field is filled from "a"; column 6 is the opening quote of "b", the first
    // character with no field to go to.
    EXPECT_EQ(error_of<SelectOutletRequest>(R"(["a","b"])"), "trailing characters at line 1 column 6");
    EXPECT_EQ(category_of<SelectOutletRequest>(R"(["a","b"])"), json::ErrorCategory::syntax);
}

TEST(JsonReader, OptionalDefaultedAndRequiredFields) {
    auto pin = read<PinLoginRequest>(R"({"quick_code":"ab","pin":"1234"})");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->business_id, "");
    EXPECT_FALSE(pin->outlet_id);

    // The default covers only an absent key. An explicit null is still checked against the string
    // type and refused, at the last letter of null.
    EXPECT_EQ(error_of<PinLoginRequest>(R"({"quick_code":"a","pin":"1","business_id":null})"),
              "business_id: invalid type: null, expected a string at line 1 column 46");

    auto logout = read<LogoutRequest>(R"({"reason":null})");
    ASSERT_TRUE(logout);
    EXPECT_FALSE(logout->reason);

    auto setup = read<LocalSetupRequest>(
        R"({"business_name":"B","owner_name":"O","owner_email":"e","password":"12345678","bill_number_prefix":null})");
    ASSERT_TRUE(setup);
    EXPECT_FALSE(setup->bill_number_prefix);

    auto cash = read<FirstCountRequest>(R"({"counted_cash":500})");
    ASSERT_TRUE(cash);
    EXPECT_DOUBLE_EQ(cash->counted_cash, 500.0);

    auto claims = read<access::Claims>(
        R"({"sub":"s","org_id":"o","business_id":"b","role":"waiter","exp":10,"iat":1,"typ":"x"})");
    ASSERT_TRUE(claims);
    EXPECT_TRUE(claims->permissions.empty());
    EXPECT_FALSE(claims->outlet_id);

    auto setting = read<UpdateSettingRequest>(R"({"value":{"b":1,"a":[true,null,1.5]}})");
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->value["a"][2], 1.5);
    // Null is a value here, so the required key counts as present; a body without the key is
    // refused in ErrorsNameThePathOfNestedValues.
    EXPECT_TRUE(read<UpdateSettingRequest>(R"({"value":null})"));
}

// The message texts decide what a client shows; keep them exact.
TEST(JsonReader, ErrorTexts) {
    using C = json::ErrorCategory;
    // Data errors are well-formed JSON that does not fit the record, eof errors are text that ends
    // too early, syntax errors are malformed text. The field name prefixes an error only once its
    // value is being read, so a missing colon or comma has none. The duplicate key is reported at
    // column 22, its closing quote, before its value is seen; `[1]` gives column 10, the colon,
    // because the bracket is not yet counted. The value of the unknown key x is still parsed, so
    // 1e400 fails the read although reason is valid.
    const std::vector<std::tuple<std::string, std::string, C>> void_bill = {
        {"{}", "missing field `reason` at line 1 column 2", C::data},
        {R"({"reason":"a","reason":"b"})", "duplicate field `reason` at line 1 column 22", C::data},
        {"", "EOF while parsing a value at line 1 column 0", C::eof},
        {"   \n ", "EOF while parsing a value at line 2 column 1", C::eof},
        {R"({"reason":)", "reason: EOF while parsing a value at line 1 column 10", C::eof},
        {R"({"reason" "x"})", "expected `:` at line 1 column 11", C::syntax},
        {R"({"reason":"x",})", "trailing comma at line 1 column 15", C::syntax},
        {R"({"reason":"x" "y"})", "expected `,` or `}` at line 1 column 15", C::syntax},
        {R"({reason:"x"})", "key must be a string at line 1 column 2", C::syntax},
        {"null", "invalid type: null, expected struct VoidBillRequest at line 1 column 4", C::data},
        {R"("x")", R"(invalid type: string "x", expected struct VoidBillRequest at line 1 column 3)", C::data},
        {"12", "invalid type: integer `12`, expected struct VoidBillRequest at line 1 column 2", C::data},
        {"tru", "EOF while parsing a value at line 1 column 3", C::eof},
        {"trx", "expected ident at line 1 column 3", C::syntax},
        {"x", "expected value at line 1 column 1", C::syntax},
        {R"({"reason":"a\qb"})", "reason: invalid escape at line 1 column 14", C::syntax},
        {"{\"reason\":\"a\x01\"}",
         "reason: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13", C::syntax},
        {R"({"reason":"abc)", "reason: EOF while parsing a string at line 1 column 14", C::eof},
        {R"({"reason":5})", "reason: invalid type: integer `5`, expected a string at line 1 column 11", C::data},
        {R"({"reason":[1]})", "reason: invalid type: sequence, expected a string at line 1 column 10", C::data},
        {R"({"reason":1.5e3})", "reason: invalid type: floating point `1500.0`, expected a string at line 1 column 15",
         C::data},
        {R"({"reason":01})", "reason: invalid number at line 1 column 12", C::syntax},
        {R"({"x":1e400,"reason":"r"})", "x: number out of range at line 1 column 10", C::syntax},
    };
    for (const auto& [body, expected, category] : void_bill) {
        auto r = read<VoidBillRequest>(body);
        // A body that decodes has no error to compare, so the test ends here; the checks below let
        // the loop go on.
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().to_string(), expected) << body;
        EXPECT_EQ(r.error().category, category) << body;
    }
}

TEST(JsonReader, ErrorsNameThePathOfNestedValues) {
    EXPECT_EQ(error_of<SignInRequest>(R"({"tenant_id":"t","username":"u","password":"p"})"),
              "missing field `device_info` at line 1 column 47");
    EXPECT_EQ(error_of<SignInRequest>(R"({"tenant_id":"t","username":"u","password":"p","device_info":null})"),
              "device_info: invalid type: null, expected struct DeviceInfo at line 1 column 65");
    // Here the inner object lacks a field: the path names device_info and column 73 is the inner
    // closing brace, not the end of the body.
    EXPECT_EQ(error_of<SignInRequest>(R"({"tenant_id":"t","username":"u","password":"p","device_info":{"name":"n"}})"),
              "device_info: missing field `identifier` at line 1 column 73");
    EXPECT_EQ(error_of<SignInRequest>(
                  R"({"tenant_id":"t","username":"u","password":"p","device_info":{"name":7,"identifier":"i"}})"),
              "device_info.name: invalid type: integer `7`, expected a string at line 1 column 70");
    // Keys match by exact case, so Username is merely an unknown key, and username is found
    // missing when the outer object closes.
    EXPECT_EQ(error_of<SignInRequest>(R"({"tenant_id":"t","Username":"u","password":"p","device_info":["n","i"]})"),
              "missing field `username` at line 1 column 71");
    EXPECT_EQ(error_of<ReorderRequest>(R"({"ids":["a",2]})"),
              "ids[1]: invalid type: integer `2`, expected a string at line 1 column 13");
    EXPECT_EQ(error_of<PrintReceiptRequest>(R"({"open_drawer":"yes"})"),
              R"(open_drawer: invalid type: string "yes", expected a boolean at line 1 column 20)");
    EXPECT_EQ(error_of<BootstrapParams>(R"({"include_stock":"x"})"),
              R"(include_stock: invalid type: string "x", expected a boolean at line 1 column 20)");
    EXPECT_TRUE(read<BootstrapParams>(R"({"include_stock":null})"));
    // The number is an integer but exceeds 2147483647, the largest i32, hence invalid value; 1.5
    // below is refused as the wrong type.
    EXPECT_EQ(error_of<PresetJson>(R"({"columns":3000000000})"),
              "columns: invalid value: integer `3000000000`, expected i32 at line 1 column 21");
    EXPECT_EQ(error_of<PresetJson>(R"({"columns":1.5})"),
              "columns: invalid type: floating point `1.5`, expected i32 at line 1 column 14");
    EXPECT_EQ(error_of<UpdateSettingRequest>("{}"), "missing field `value` at line 1 column 2");
}

TEST(JsonReader, AuthResponseNeedsRoleButNotOutletIds) {
    EXPECT_TRUE(read<AuthResponse>(R"({"success":true,"role":"owner"})"));
    EXPECT_EQ(error_of<AuthResponse>(R"({"success":true})"), "missing field `role` at line 1 column 16");
}

TEST(JsonReader, NestingDeeperThan128IsRefusedEvenInIgnoredKeys) {
    // The record's own object is the first level.
    const std::string ok = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"reason\":\"r\"}";
    // The object plus 127 arrays makes exactly 128 levels, which is accepted; the arrays count
    // although x is an unknown key.
    EXPECT_TRUE(read<VoidBillRequest>(ok));
    const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = read<VoidBillRequest>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, json::ErrorCategory::syntax);
    // The arrays start at column 6, so column 133 holds the 128th bracket, which would open level
    // 129. Reading stops there, before reason can be found missing.
    EXPECT_EQ(r.error().to_string(), "x: recursion limit exceeded at line 1 column 133");
}

TEST(JsonReader, UnicodeEscapesAndInvalidUtf8) {
    auto r = read<VoidBillRequest>(R"({"reason":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "\xC3\xA9\xF0\x9F\x98\x80");
    // A high surrogate needs a second escape after it; column 18 is the closing quote found in its
    // place.
    EXPECT_EQ(error_of<VoidBillRequest>(R"({"reason":"\ud83d"})"),
              "reason: unexpected end of hex escape at line 1 column 18");
    auto bad = read<VoidBillRequest>("{\"reason\":\"\xFF\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().category, json::ErrorCategory::syntax);
}

// An empty content_type adds no header at all, which is how the table below gets a request without
// one.
http::Request json_request(std::string body, std::string content_type = "application/json") {
    http::Request r;
    r.method = "POST";
    r.path = "/x";
    if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

TEST(BodyReader, RefusalsCarryStatusAndPlainText) {
    struct Case {
        http::Request request;
        unsigned status;
        std::string text;
    };
    http::Request too_large = json_request(R"({"reason":"r"})");
    too_large.body_too_large = true;
    // A missing header and a wrong type are refused alike. application/json-patch fails because
    // its subtype only begins with json and has no +json suffix. The too_large body is short and
    // valid, so its 413 comes from the flag alone. An incomplete body gives 400, while one that
    // parses but does not fit the record gives 422.
    const std::vector<Case> cases = {
        {json_request(R"({"reason":"r"})", ""), 415, "Expected request with `Content-Type: application/json`"},
        {json_request(R"({"reason":"r"})", "text/plain"), 415,
         "Expected request with `Content-Type: application/json`"},
        {json_request(R"({"reason":"r"})", "application/json-patch"), 415,
         "Expected request with `Content-Type: application/json`"},
        {json_request(R"({"reason":"r"})", "application/json; charset=\xC3\xA9"), 415,
         "Expected request with `Content-Type: application/json`"},
        {too_large, 413, "Failed to buffer the request body: length limit exceeded"},
        {json_request(""), 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {json_request("{}"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `reason` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = http::read_json_body<VoidBillRequest>(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status) << c.text;
        EXPECT_EQ(r.error().body, c.text);
        EXPECT_EQ(r.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
    // Letter case does not matter, parameters may follow, even a quoted one with a space, and
    // these +json subtypes pass too.
    for (const char* type : {"application/json; charset=utf-8", "Application/JSON", "application/vnd.api+json",
                             "application/problem+json; q=\"a b\""}) {
        EXPECT_TRUE(http::read_json_body<VoidBillRequest>(json_request(R"({"reason":"r"})", type))) << type;
    }
}

}  // namespace
}  // namespace plivon
