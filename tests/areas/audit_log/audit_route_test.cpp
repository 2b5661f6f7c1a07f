// GET /api/v1/audit: filters, order, limit, tenancy and the JSON of changes.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "support/staff_fixture.hpp"

namespace plivon::admin_test {
namespace {

using nlohmann::json;

// Writes rows straight into the audit_log table and reads them back over HTTP, so what the route
// returns is checked against data that no other handler shaped. Tests seed rows with entry(), then
// either compare the ordered ids from ids() or inspect the raw response when status, body or JSON
// layout matters. Both share the fixture's server and its current caller, whose permissions and
// token decide whether the route answers at all. Rows must be inserted before the request that
// should see them.
class AuditRoute : public staff_test::ServerFixture {
protected:
    // The defaults describe an ordinary order update by u-1 in biz-1, so a test names just what it
    // varies. An absent actor or changes value is different from an empty string: the empty actor
    // is text that a filter can match.
    void entry(const std::string& id, const std::string& created_at, const std::string& business = "biz-1",
               const std::optional<std::string>& changes = std::nullopt, const std::string& entity_type = "order",
               const std::string& entity_id = "o-1", const std::optional<std::string>& actor = "u-1") {
        run("INSERT INTO audit_log (id, business_id, outlet_id, entity_type, entity_id, action, actor_id, changes, "
            "created_at) VALUES (?, ?, NULL, ?, ?, 'update', ?, ?, ?)",
            id, business, entity_type, entity_id, actor, changes, created_at);
    }
    // Keeps the order of the response, so comparisons check sorting as well as membership. A
    // status other than 200 is recorded without stopping, and a body that is not JSON then makes
    // the parse throw.
    std::vector<std::string> ids(const std::string& query = "") {
        auto r = get("/audit" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::string> out;
        for (const auto& e : json::parse(r.body)) out.push_back(e["id"]);
        return out;
    }
};

TEST_F(AuditRoute, NewestFirstForTheCallersBusinessOnly) {
    // The keys go in as b, then a, and come back as a, then b: changes is returned as nested JSON
    // with sorted keys, not as the stored text.
    entry("a", "2025-03-01 10:00:00", "biz-1", R"({"b":2,"a":[1,{"z":null}]})");
    entry("b", "2025-03-02 10:00:00");
    entry("theirs", "2025-03-03 10:00:00", "biz-2");
    auto r = get("/audit");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"([{"id":"b","business_id":"biz-1","outlet_id":null,"entity_type":"order","entity_id":"o-1",)"
                      R"("action":"update","actor_id":"u-1","actor_name":null,"actor_role":null,"device_id":null,)"
                      R"("changes":null,"created_at":"2025-03-02 10:00:00"},)"
                      R"({"id":"a","business_id":"biz-1","outlet_id":null,"entity_type":"order","entity_id":"o-1",)"
                      R"("action":"update","actor_id":"u-1","actor_name":null,"actor_role":null,"device_id":null,)"
                      R"("changes":{"a":[1,{"z":null}],"b":2},"created_at":"2025-03-01 10:00:00"}])");
}

TEST_F(AuditRoute, FiltersBindInAFixedOrder) {
    entry("match", "2025-03-01 10:00:00", "biz-1", std::nullopt, "bill", "b-7");
    // Mirrors the first row with type and id exchanged. If values were bound in the order the
    // query string gives them, entity_id=b-7&entity_type=bill would find this row instead of
    // "match".
    entry("swapped", "2025-03-01 11:00:00", "biz-1", std::nullopt, "b-7", "bill");
    entry("theirs", "2025-03-01 12:00:00", "biz-2", std::nullopt, "bill", "b-7");
    entry("blank-actor", "2025-03-01 13:00:00", "biz-1", std::nullopt, "order", "o-2", std::string());
    EXPECT_EQ(ids("?entity_id=b-7&entity_type=bill"), std::vector<std::string>{"match"});
    EXPECT_EQ(ids("?entity_type=b-7"), std::vector<std::string>{"swapped"});
    // A key with an empty value filters for the empty text.
    EXPECT_EQ(ids("?actor_id="), std::vector<std::string>{"blank-actor"});
    EXPECT_EQ(ids("?actor_id=u-1&entity_type=bill"), std::vector<std::string>{"match"});
    // An unknown key is ignored rather than refused, since ids() expects 200; the empty list comes
    // from entity_type=none.
    EXPECT_EQ(ids("?unknown=1&entity_type=none"), std::vector<std::string>{});
}

TEST_F(AuditRoute, DatesCompareAsText) {
    // Even midnight falls outside date_to=2025-03-01, because the longer text sorts after its own
    // prefix.
    entry("early", "2025-03-01 00:00:00");
    entry("late", "2025-03-01 18:30:00");
    entry("next", "2025-03-02 09:00:00");
    // A bare date_to excludes the rest of that day; a bare date_from
    // includes all of it.
    EXPECT_EQ(ids("?date_to=2025-03-01"), std::vector<std::string>{});
    EXPECT_EQ(ids("?date_from=2025-03-01&date_to=2025-03-01%2023:59:59"), (std::vector<std::string>{"late", "early"}));
    EXPECT_EQ(ids("?date_from=2025-03-02"), std::vector<std::string>{"next"});
}

TEST_F(AuditRoute, AtMostTheHundredNewest) {
    // Seconds roll into minutes so the times keep rising as text: e100 gets 10:01:40, and e000,
    // the oldest of 101, is the one cut.
    for (int i = 0; i < 101; ++i)
        entry(fmt::format("e{:03}", i), fmt::format("2025-03-01 10:{:02}:{:02}", i / 60, i % 60));
    const auto list = ids();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front(), "e100");
    EXPECT_EQ(list.back(), "e001");
}

TEST_F(AuditRoute, ChangesThatAreNotJsonDoNotFailTheList) {
    // The broken row is the newer one, so it comes first and the valid row must still follow it.
    entry("bad", "2025-03-02 10:00:00", "biz-1", "{not json");
    entry("good", "2025-03-01 10:00:00", "biz-1", "[1,2]");
    auto r = get("/audit");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto list = json::parse(r.body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0]["changes"].is_null());
    EXPECT_EQ(list[1]["changes"], json::array({1, 2}));
}

TEST_F(AuditRoute, RefusalsBeforeTheHandler) {
    auto dup = get("/audit?entity_type=a&entity_type=b");
    EXPECT_EQ(dup.status, 400u);
    EXPECT_EQ(dup.body.rfind("Failed to deserialize query string: ", 0), 0u) << dup.body;
    // The role stays the same in both calls, so the permission alone turns 403 into 200.
    as("cashier", {"orders:view"});
    EXPECT_EQ(get("/audit").status, 403u);
    as("cashier", {"audit:view"});
    EXPECT_EQ(get("/audit").status, 200u);
    http().set_bearer(std::nullopt);
    EXPECT_EQ(get("/audit").status, 401u);
}

TEST_F(AuditRoute, DatabaseFailureIs500) {
    run("DROP TABLE audit_log");
    auto r = get("/audit");
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(staff_test::error_of(r).find("audit_log"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace plivon::admin_test
