// Coupons over the real server: administration with its outbox rows,
// validation on a pinned business date, and redemption on orders.

#include <gtest/gtest.h>

#include <regex>

#include "areas/coupons/service.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Drives the coupon routes through a running server and checks the answers together with the rows
// left in the database. SetUp pins the server clock and then signs in, so each server test starts
// on a known business date with a token of that moment. create posts a coupon and hands back its
// id, while verdict goes through validate and folds the answer into one string that a table of
// cases can compare. Some tests empty pending_sync after their setup, so that only the change
// under test is counted. The last test calls the message function directly, without a server.
class Coupons : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // 12:00 in Asia/Kolkata (the default zone) on 2030-03-01.
        pin("2030-03-01T06:30:00Z");
        as("owner");  // a token of that time
    }
    // A status other than 201 fails the test but does not stop it; the id then comes back empty if
    // the JSON answer has none.
    std::string create(const json& body) {
        auto r = post("/coupons", body.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body).value("id", "");
    }
    json validate(const std::string& code, double amount) {
        auto r = post("/coupons/validate", json{{"code", code}, {"order_amount", amount}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body);
    }
    // An accepted coupon reads as its discount, a refused one as its message. dump() writes a
    // double with its fraction, so "valid 40.0" also shows the number type; an integer would read
    // "valid 40".
    std::string verdict(const std::string& code, double amount) {
        const json v = validate(code, amount);
        if (v["valid"] == true) return "valid " + v["discount_amount"].dump();
        return v["message"].get<std::string>();
    }
};

// Null for active counts as not given and becomes true. The business_id in the body loses to the
// business of the signed-in owner: biz-2 is sent, biz-1 is stored.
TEST_F(Coupons, CreateFillsTheDefaults) {
    auto r = post("/coupons", R"({"code":"SAVE10","discount_type":"percent","discount_value":10,"active":null,)"
                              R"("business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    auto c = json::parse(r.body);
    const std::string id = c["id"];
    const std::string created = c["created_at"];
    // Comparing the body as text also fixes the order of the keys and the form of the numbers: 10
    // was sent and 10.0 comes back. The id and the stamp are taken from the answer because they
    // cannot be known beforehand.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","code":"SAVE10","description":null,)"
                          R"("discount_type":"percent","discount_value":10.0,"valid_from":null,"valid_until":null,)"
                          R"("min_order_amount":0.0,"max_uses":null,"per_customer_limit":null,)"
                          R"("max_discount_amount":null,"used_count":0,"active":true,"created_at":")" +
                          created + R"(","updated_at":")" + created + R"("})");
    // A new row is stamped with a space and without fraction or zone. A later PUT writes
    // updated_at in another form, so readers of that column meet both.
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(outbox("coupon", id, "upsert"), 1);

    // Zero is a real limit and stays 0; null would mean no limit.
    EXPECT_EQ(json::parse(post("/coupons", R"({"code":"Z","discount_type":"fixed","discount_value":1,"max_uses":0})")
                              .body)["max_uses"],
              0);
    EXPECT_EQ(post("/coupons", R"({"code":"Y","discount_type":"fixed"})").status, 422u);
    EXPECT_EQ(post("/coupons", R"({"code":"Y","discount_type":"fixed","discount_value":1,"max_uses":2.5})").status,
              422u);

    // Codes are unique per business, byte for byte.
    const auto before = count("SELECT COUNT(*) FROM coupons");
    auto dup = post("/coupons", R"({"code":"SAVE10","discount_type":"fixed","discount_value":5})");
    // The duplicate runs into the table's unique constraint, so it surfaces as a 500 that carries
    // the database's text.
    EXPECT_EQ(dup.status, 500u);
    EXPECT_NE(error_of(dup).find("UNIQUE"), std::string::npos) << dup.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupons"), before);
    EXPECT_EQ(post("/coupons", R"({"code":"save10","discount_type":"fixed","discount_value":5})").status, 201u);
}

TEST_F(Coupons, ListGetAndDeleteStayInTheBusiness) {
    const std::string mine = create(
        {{"code", "A"}, {"discount_type", "fixed"}, {"discount_value", 5}, {"active", false}});
    // Planted by SQL because the route files coupons under the owner's own business. The code A is
    // already taken in biz-1, which uniqueness per business allows.
    run("INSERT INTO coupons (id, business_id, code, discount_type, discount_value) VALUES ('theirs', 'biz-2', 'A', "
        "'fixed', 1)");
    auto list = json::parse(get("/coupons?business_id=biz-2").body);
    // The business_id in the query is ignored: the one coupon returned is the owner's. It is
    // inactive, so the list does not filter on that.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["active"], false);

    EXPECT_EQ(get("/coupons/theirs").body, R"({"error":"Coupon not found"})");
    EXPECT_EQ(del("/coupons/theirs").status, 404u);
    EXPECT_EQ(del("/coupons/nothing").status, 404u);
    // A delete aimed at another business's coupon answers like one for an unknown id, removes no
    // row and records nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupons WHERE id = 'theirs'"), 1);
    EXPECT_EQ(outbox_of("coupon"), 1);  // only the creation

    EXPECT_EQ(del("/coupons/" + mine).status, 204u);
    EXPECT_EQ(outbox("coupon", mine, "delete"), 1);
    // The delete takes the place of the upsert still waiting from the creation.
    EXPECT_EQ(outbox("coupon", mine, "upsert"), 0);
    EXPECT_EQ(get("/coupons/" + mine).status, 404u);
}

TEST_F(Coupons, PutAppliesTheKeysItIsSent) {
    const std::string id = create(
        {{"code", "P"}, {"discount_type", "percent"}, {"discount_value", 10}, {"max_uses", 5}, {"description", "old"}});
    // Clears the creation's own outbox row, so the single upsert counted below belongs to the PUT.
    run("DELETE FROM pending_sync");
    // Null works per key: on max_uses it removes the limit, on min_order_amount it goes back to
    // 0.0. Keys left out, such as description, keep their values.
    auto r = put("/coupons/" + id, R"({"discount_value":15,"max_uses":null,"active":false,"min_order_amount":null})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto c = json::parse(r.body);
    EXPECT_EQ(c["discount_value"], 15.0);
    EXPECT_TRUE(c["max_uses"].is_null());
    EXPECT_EQ(c["active"], false);
    EXPECT_EQ(c["description"], "old");
    EXPECT_EQ(c["code"], "P");
    EXPECT_EQ(c["min_order_amount"], 0.0);
    EXPECT_EQ(c["updated_at"], "2030-03-01T06:30:00.000Z");
    EXPECT_EQ(outbox("coupon", id, "upsert"), 1);

    auto bad = put("/coupons/" + id, R"({"max_uses":"many"})");
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(json::parse(get("/coupons/" + id).body)["discount_value"], 15.0);
    auto missing = put("/coupons/nothing", "{}");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Coupon not found"})");
    EXPECT_EQ(outbox_of("coupon"), 1);
}

// A coupon below zero would add money to the bill it is applied to.
TEST_F(Coupons, ANegativeDiscountValueIsRefusedOnCreateAndChange) {
    const std::string id = create({{"code", "TEN"}, {"discount_type", "fixed"}, {"discount_value", 10}});
    run("DELETE FROM pending_sync");
    const struct {
        const char* method;
        std::string path;
        const char* body;
    } cases[] = {
        {"POST", "/coupons", R"({"code":"UP","discount_type":"fixed","discount_value":-50})"},
        {"POST", "/coupons", R"({"code":"UP","discount_type":"percent","discount_value":-0.5})"},
        {"PUT", "/coupons/" + id, R"({"discount_value":-10})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The method varies by case, so the request goes through the raw client with the path
        // prefix and content type spelled out.
        auto r = http().request(c.method, "/api/v1" + c.path, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400u) << r.body;
        EXPECT_EQ(r.body, R"({"error":"Discount value cannot be negative"})");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupons"), 1);
    EXPECT_EQ(json::parse(get("/coupons/" + id).body)["discount_value"], 10.0);
    EXPECT_EQ(outbox_of("coupon"), 0);
    EXPECT_EQ(verdict("TEN", 100), "valid 10.0");

    // Zero takes nothing off, and is a coupon all the same.
    auto zero = put("/coupons/" + id, R"({"discount_value":0})");
    ASSERT_EQ(zero.status, 200u) << zero.body;
    EXPECT_EQ(verdict("TEN", 100), "valid 0.0");
}

TEST_F(Coupons, ValidationOnTheBusinessDate) {
    // extra holds the keys that set one coupon apart; they are merged over a common fixed discount
    // of 40, so a different verdict comes from those keys alone.
    struct Coupon {
        const char* code;
        json extra;
    } coupons[] = {
        {"FROM_TODAY", {{"valid_from", "2030-03-01"}}},
        {"FROM_TOMORROW", {{"valid_from", "2030-03-02"}}},
        {"FROM_TODAY_T", {{"valid_from", "2030-03-01T00:00:00Z"}}},
        {"UNTIL_TODAY", {{"valid_until", "2030-03-01"}}},
        {"UNTIL_YESTERDAY", {{"valid_until", "2030-02-28"}}},
        {"UNTIL_YESTERDAY_T", {{"valid_until", "2030-02-28T00:00:00Z"}}},
        {"EXPIRED_AND_MIN", {{"valid_until", "2030-02-01"}, {"min_order_amount", 500}}},
        {"MIN", {{"min_order_amount", 500}}},
        {"MIN_HALF", {{"min_order_amount", 99.5}}},
        {"MIN_AND_USED", {{"min_order_amount", 500}, {"max_uses", 0}}},
        {"NONE_LEFT", {{"max_uses", 0}}},
        {"INACTIVE", {{"active", false}}},
    };
    for (const auto& c : coupons) {
        json body = {{"code", c.code}, {"discount_type", "fixed"}, {"discount_value", 40}};
        body.update(c.extra);
        create(body);
    }
    // The table fixes the order of the checks: dates, then the minimum, then the usage limit.
    // EXPIRED_AND_MIN at 10 fails two of them and reports the expiry; MIN_AND_USED at 10 reports
    // the minimum. Plain dates and the minimum are inclusive: 499.99 is refused, 500 passes. A
    // bound with a time part behaves like text set against the date: "2030-03-01T00:00:00Z" sorts
    // after "2030-03-01", so that coupon is not yet valid on the day itself.
    struct Case {
        const char* code;
        double amount;
        const char* verdict;
    } cases[] = {
        {"FROM_TODAY", 100, "valid 40.0"},
        {"FROM_TOMORROW", 100, "Coupon not yet valid"},
        {"FROM_TODAY_T", 100, "Coupon not yet valid"},
        {"UNTIL_TODAY", 100, "valid 40.0"},
        {"UNTIL_YESTERDAY", 100, "Coupon expired"},
        {"UNTIL_YESTERDAY_T", 100, "Coupon expired"},
        {"EXPIRED_AND_MIN", 10, "Coupon expired"},
        {"MIN", 499.99, "Minimum order amount not met: 500"},
        {"MIN", 500, "valid 40.0"},
        {"MIN_HALF", 10, "Minimum order amount not met: 99.5"},
        {"MIN_AND_USED", 10, "Minimum order amount not met: 500"},
        {"NONE_LEFT", 10, "Coupon usage limit reached"},
        {"FROM_TODAY", -1, "Minimum order amount not met: 0"},
        {"INACTIVE", 100, "Invalid coupon code"},
        {"from_today", 100, "Invalid coupon code"},
        {" FROM_TODAY", 100, "Invalid coupon code"},
    };
    // An amount of -1 falls below even the default minimum of 0. Codes must match exactly, without
    // trimming or folding of case.
    for (const auto& c : cases) EXPECT_EQ(verdict(c.code, c.amount), c.verdict) << c.code << " " << c.amount;

    // A refusal still returns the coupon it concerns, with a discount of 0.0; a code that matches
    // nothing gives a null coupon.
    const json refused = validate("UNTIL_YESTERDAY", 100);
    EXPECT_EQ(refused["discount_amount"], 0.0);
    EXPECT_EQ(refused["coupon"]["code"], "UNTIL_YESTERDAY");
    EXPECT_TRUE(validate("nope", 1)["coupon"].is_null());

    // The next business day, 2030-03-02 in Kolkata: the day-after coupons change their minds.
    pin("2030-03-01T19:00:00Z");
    // At this instant it is 00:30 in Kolkata but still 2030-03-01 in UTC, so a server going by the
    // UTC date would fail these three checks.
    EXPECT_EQ(verdict("FROM_TOMORROW", 100), "valid 40.0");
    EXPECT_EQ(verdict("FROM_TODAY_T", 100), "valid 40.0");
    EXPECT_EQ(verdict("UNTIL_TODAY", 100), "Coupon expired");
}

TEST_F(Coupons, Discounts) {
    create({{"code", "PCT"}, {"discount_type", "percent"}, {"discount_value", 10}});
    create({{"code", "CAP"}, {"discount_type", "percent"}, {"discount_value", 10}, {"max_discount_amount", 20}});
    // A cap of 0 is a cap and brings the discount down to 0.0; it is not read as no cap.
    create({{"code", "CAP0"}, {"discount_type", "percent"}, {"discount_value", 10}, {"max_discount_amount", 0}});
    create({{"code", "FIX"}, {"discount_type", "fixed"}, {"discount_value", 100}, {"max_discount_amount", 20}});
    // "Percent" is accepted but does not match "percent", so the value counts as a fixed amount: 7
    // off 1000, where seven percent would be 70.
    create({{"code", "UPPER"}, {"discount_type", "Percent"}, {"discount_value", 7}});
    EXPECT_EQ(verdict("PCT", 250), "valid 25.0");
    // The discount is not rounded to two places, so the binary remainder of ten percent of 333
    // reaches the client.
    EXPECT_EQ(verdict("PCT", 333), "valid 33.300000000000004");
    EXPECT_EQ(verdict("CAP", 250), "valid 20.0");
    EXPECT_EQ(verdict("CAP0", 250), "valid 0.0");
    // max_discount_amount bears on percent coupons: 25 is cut to 20 for CAP, while the fixed 100
    // stays 100 beside the same cap.
    EXPECT_EQ(verdict("FIX", 60), "valid 100.0");
    EXPECT_EQ(verdict("UPPER", 1000), "valid 7.0");
}

TEST_F(Coupons, RedemptionCountsEachOrderOnce) {
    const std::string id = create({{"code", "ONCE"},
                                   {"discount_type", "percent"},
                                   {"discount_value", 10},
                                   {"valid_until", "2000-01-01"},
                                   {"max_uses", 1}});
    run("DELETE FROM pending_sync");
    auto r = post("/coupons/apply", R"({"code":"ONCE","order_id":"o-1","order_amount":200,"customer_id":"c-1"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v["valid"], true);
    EXPECT_EQ(v["discount_amount"], 20.0);
    EXPECT_TRUE(v["message"].is_null());
    EXPECT_EQ(v["coupon"]["used_count"], 0);  // as read before the redemption

    auto again = post("/coupons/apply", R"({"code":"ONCE","order_id":"o-1","order_amount":200})");
    // One order cannot redeem the same coupon twice. The failed attempt leaves used_count at 1 and
    // adds no outbox row, so the redemption and the count stand or fall together.
    EXPECT_EQ(again.status, 500u);
    EXPECT_NE(error_of(again).find("UNIQUE"), std::string::npos) << again.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupon_redemptions"), 1);
    EXPECT_EQ(count("SELECT used_count FROM coupons"), 1);
    EXPECT_EQ(outbox_of("coupon_redemption"), 1);

    // Redemption does not repeat validation: expired and used up, still counted.
    ASSERT_EQ(post("/coupons/apply", R"({"code":"ONCE","order_id":"o-2","order_amount":50})").status, 200u);
    auto coupon = json::parse(get("/coupons/" + id).body);
    EXPECT_EQ(coupon["used_count"], 2);
    EXPECT_TRUE(std::regex_match(coupon["updated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(outbox_of("coupon_redemption"), 2);
    // Both redemptions changed the coupon, yet a single upsert waits for it, while each redemption
    // has a row of its own.
    EXPECT_EQ(outbox("coupon", id, "upsert"), 1);
    // The inner ORDER BY sets the order in which group_concat joins the rows. The dash marks o-2,
    // sent without a customer; its 5.0 is ten percent of 50.
    EXPECT_EQ(scalar("SELECT group_concat(order_id || ':' || coalesce(customer_id, '-') || ':' || discount_amount, ' ')"
                     " FROM (SELECT * FROM coupon_redemptions ORDER BY order_id)"),
              "o-1:c-1:20.0 o-2:-:5.0");

    auto invalid = post("/coupons/apply", R"({"code":"once","order_id":"o-3","order_amount":50})");
    // An unknown code is an error here, a 400, where validation answers 200 with a message.
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(invalid.body, R"({"error":"Invalid coupon"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupon_redemptions"), 2);
}

// Default stream output would write these values as 1e+20 and 1e-07; the message has to spell out
// the digits.
TEST(CouponMessages, MinimumIsWrittenWithoutExponent) {
    EXPECT_EQ(coupons::minimum_not_met_message(1e20), "Minimum order amount not met: 100000000000000000000");
    EXPECT_EQ(coupons::minimum_not_met_message(0.0000001), "Minimum order amount not met: 0.0000001");
}

}  // namespace
}  // namespace plivon::staff_test
