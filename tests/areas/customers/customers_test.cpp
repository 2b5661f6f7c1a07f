// The customer directory over the real server: create, search, replace and
// soft delete, their outbox rows, the phone guard and the business scope.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

constexpr const char* kNow = "2025-03-01T09:15:02.123456700+00:00";

class Customers : public ServerFixture {
protected:
    std::string create(const json& body) {
        auto r = post("/customers", body.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body).value("id", "");
    }
    std::vector<std::string> names(const std::string& query) {
        auto r = get("/customers" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        std::vector<std::string> out;
        for (const auto& c : json::parse(r.body)) out.push_back(c["name"]);
        return out;
    }
};

TEST_F(Customers, CreateStoresTheBodyAndQueuesAnUpsert) {
    auto r = post("/customers", R"({"name":"Asha","phone":"98450","email":"a@x.in","business_id":"biz-2"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = json::parse(r.body)["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","name":"Asha","phone":"98450",)"
                          R"("email":"a@x.in","address":null,"created_at":")" +
                          kNow + R"(","updated_at":")" + kNow + R"("})");
    EXPECT_EQ(outbox("customer", id, "upsert"), 1);
    EXPECT_EQ(get("/customers/" + id).body, r.body);

    // Only the name is required; an empty phone stays an empty text.
    auto bare = post("/customers", R"({"name":"","phone":""})");
    EXPECT_EQ(bare.status, 201u);
    EXPECT_EQ(json::parse(bare.body)["phone"], "");
}

TEST_F(Customers, UnreadableBodiesStoreNothing) {
    EXPECT_EQ(post("/customers", R"({"phone":"1"})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":5})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":"a","name":"b"})").status, 422u);
    EXPECT_EQ(post("/customers", R"({"name":)").status, 400u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 0);
    EXPECT_EQ(outbox_of("customer"), 0);
}

TEST_F(Customers, SearchByPhoneOrByPartOfNameOrPhone) {
    create({{"name", "alice"}, {"phone", "98450 11111"}});
    create({{"name", "Bob"}, {"phone", "70000"}});
    create({{"name", "Zed"}, {"phone", "98450"}});
    create({{"name", "Empty"}, {"phone", ""}});
    create({{"name", "NoPhone"}});
    create({{"name", "50% Off"}});
    const std::string gone = create({{"name", "Gone"}, {"phone", "98450"}});
    ASSERT_EQ(del("/customers/" + gone).status, 204u);
    run("INSERT INTO customers (id, business_id, name, phone) VALUES ('other', 'biz-2', 'Alien', '98450')");

    struct Case {
        const char* query;
        std::vector<std::string> names;
    } cases[] = {
        // Byte order: digits and upper case before lower case.
        {"", {"50% Off", "Bob", "Empty", "NoPhone", "Zed", "alice"}},
        {"?q=", {"50% Off", "Bob", "Empty", "NoPhone", "Zed", "alice"}},
        {"?q=ALI", {"alice"}},
        {"?q=9845", {"Zed", "alice"}},
        {"?q=b%25", {"Bob"}},  // '%' is a wildcard: b...anything
        {"?q=%25+O", {"50% Off"}},
        {"?phone=98450", {"Zed"}},
        {"?phone=98450&q=alice", {"Zed"}},
        {"?phone=", {"Empty"}},
        {"?phone=98450+11111", {"alice"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;

    EXPECT_EQ(get("/customers?q=a&q=b").status, 400u);

    auto by_phone = get("/customers/phone/70000");
    EXPECT_EQ(by_phone.status, 200u);
    EXPECT_EQ(json::parse(by_phone.body)["name"], "Bob");
    EXPECT_EQ(get("/customers/phone/55555").status, 404u);
}

TEST_F(Customers, SearchReturnsAtMostFifty) {
    for (int i = 0; i < 55; ++i)
        run("INSERT INTO customers (id, business_id, name) VALUES (?, 'biz-1', ?)", "c" + std::to_string(i),
            "N" + std::to_string(100 + i));
    const auto list = names("");
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front(), "N100");
    EXPECT_EQ(list.back(), "N149");
}

TEST_F(Customers, DeleteHidesTheCustomerButKeepsTheRow) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}});
    server_->clock().advance(std::chrono::seconds(5));
    ASSERT_EQ(del("/customers/" + id).status, 204u);
    EXPECT_EQ(outbox("customer", id, "delete"), 1);
    EXPECT_EQ(outbox("customer", id, "upsert"), 0);

    EXPECT_TRUE(names("").empty());
    EXPECT_EQ(get("/customers/phone/123").status, 404u);
    auto still = get("/customers/" + id);
    ASSERT_EQ(still.status, 200u);
    EXPECT_EQ(json::parse(still.body)["updated_at"], "2025-03-01T09:15:07.123456700+00:00");
    EXPECT_EQ(scalar("SELECT deleted_at FROM customers WHERE id = ?", id), "2025-03-01T09:15:07.123456700+00:00");
    EXPECT_EQ(del("/customers/" + id).status, 204u);
}

TEST_F(Customers, PutReplacesEveryField) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}, {"email", "r@x.in"}});
    auto r = put("/customers/" + id, R"({"name":"Ravi K","phone":"123"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(json::parse(r.body)["email"].is_null());
    EXPECT_EQ(scalar<std::int64_t>("SELECT email IS NULL FROM customers WHERE id = ?", id), 1);
    EXPECT_EQ(outbox("customer", id, "upsert"), 1);
}

TEST_F(Customers, PhoneChangesNeedTheirOwnPermission) {
    const std::string id = create({{"name", "Ravi"}, {"phone", "123"}});
    run("DELETE FROM pending_sync");

    as("cashier", {"customers:edit"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"123"})").status, 200u);
    for (const char* body : {R"({"name":"X","phone":"999"})", R"({"name":"X"})"}) {
        auto r = put("/customers/" + id, body);
        EXPECT_EQ(r.status, 403u) << body;
        EXPECT_EQ(r.body, R"({"error":"Insufficient permissions"})");
    }
    EXPECT_EQ(scalar("SELECT name || '/' || phone FROM customers WHERE id = ?", id), "Ravi B/123");
    EXPECT_EQ(put("/customers/missing", R"({"name":"X","phone":"1"})").status, 404u);

    as("cashier", {"customers:edit", "customers:edit_phone"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"999"})").status, 200u);
    as("manager", {"customers:view"});
    EXPECT_EQ(put("/customers/" + id, R"({"name":"Ravi B","phone":"1"})").status, 403u);
    EXPECT_EQ(scalar("SELECT phone FROM customers WHERE id = ?", id), "999");
}

TEST_F(Customers, AnotherBusinessesCustomerIsNotFound) {
    run("INSERT INTO customers (id, business_id, name, phone) VALUES ('theirs', 'biz-2', 'T', '5')");
    for (const auto& r : {get("/customers/theirs"), put("/customers/theirs", R"({"name":"Mine","phone":"5"})"),
                          del("/customers/theirs")}) {
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, R"({"error":"Customer not found"})");
    }
    EXPECT_EQ(scalar("SELECT name || (deleted_at IS NULL) FROM customers WHERE id = 'theirs'"), "T1");
    EXPECT_EQ(outbox_of("customer"), 0);
}

}  // namespace
}  // namespace plivon::staff_test
