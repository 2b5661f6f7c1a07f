// Venue tables over the real server: the floor list with its open orders,
// reads, creation that brings a number's row back, changes and deletes.

#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Tables are made through the HTTP route, while orders are written straight into the database. A
// test can therefore give an order a status, bill or creation time of its choosing, without the
// rules of an order route in between.
class Tables : public ServerFixture {
protected:
    // This override replaces the base version, so it has to call it itself, and before seed() is
    // used. The first outlet keeps the seed's default name.
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-2", .name = "Second"}});
    }
    // Creates a table and returns its id for later requests, or "" when the answer is an object
    // without one. The status is checked with EXPECT because gtest's ASSERT macros need a function
    // that returns void.
    std::string make(const std::string& number, const std::string& outlet = "out-1", unsigned expected = 201) {
        auto r = post("/tables", json{{"table_number", number}, {"outlet_id", outlet}}.dump());
        EXPECT_EQ(r.status, expected) << r.body;
        return json::parse(r.body, nullptr, false).value("id", "");
    }
    // Puts an order on a table; the arguments left out stand for no bill, no guest count and a
    // fixed creation time. Tests that care which order is the newer one must pass the time
    // themselves.
    void order_on(const std::string& id, const std::string& table, const std::string& status,
                  const std::optional<std::string>& bill = std::nullopt, std::optional<int> guests = std::nullopt,
                  const std::string& created = "2025-03-01 09:00:00") {
        // The id is bound twice, as the key and as the order number. The total is 42.5 for every
        // order, so a total alone never tells which order was picked.
        run("INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, business_date, status, "
            "bill_id, guest_count, total_amount, created_at) VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-01', ?, ?, "
            "?, 42.5, ?)",
            id, table, id, status, bill, guests, created);
    }
};

TEST_F(Tables, FloorShowsOpenOrdersAndSortsNumbersAsText) {
    // The numbers are created as 9, 10, T2, R, B, which is not the expected order, so a list in
    // order of insertion would fail.
    const std::string t9 = make("9"), t10 = make("10"), t2 = make("T2"), reserved = make("R"), billed = make("B");
    // This table belongs to the second outlet. The list without an outlet_id must leave it out,
    // which is why five numbers are expected below and not six.
    make("other", "out-2");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2025-03-01')");
    // Two open drafts share table 9. Only the one from 08:30 has a guest count, so both the id and
    // the 4 guests show that the newer order was taken.
    order_on("o-old", t9, "draft", std::nullopt, std::nullopt, "2025-03-01 08:00:00");
    order_on("o-new", t9, "draft", std::nullopt, 4, "2025-03-01 08:30:00");
    // Neither a completed nor a cancelled order occupies its table, so 10 must come out vacant.
    order_on("o-done", t10, "completed");
    order_on("o-void", t10, "cancelled");
    // A draft that already has a bill no longer holds its table: B is expected vacant although the
    // order's status is still draft.
    order_on("o-bill", billed, "draft", std::string("bill-1"));
    // An order on hold is still active, but the table's own reserved status is not overwritten by
    // "occupied"; the entry shows both the status and the order.
    order_on("o-res", reserved, "on_hold");
    run("UPDATE venue_tables SET status = 'reserved' WHERE id = ?", reserved);

    auto r = get("/tables");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto list = json::parse(r.body);
    std::vector<std::string> numbers;
    for (const auto& t : list) numbers.push_back(t["table_number"]);
    EXPECT_EQ(numbers, (std::vector<std::string>{"10", "9", "B", "R", "T2"}));  // bytes: '1' < '9'

    // Looks a table up by number, so that these checks do not depend on positions. A number that
    // is not listed gives a null value, which equals none of the expected ones.
    auto by_number = [&](const std::string& n) {
        for (const auto& t : list) {
            if (t["table_number"] == n) return t;
        }
        return json();
    };
    const json nine = by_number("9");
    EXPECT_EQ(nine["status"], "occupied");
    EXPECT_EQ(nine["active_order_id"], "o-new");
    EXPECT_EQ(nine["active_order_total"], 42.5);
    EXPECT_EQ(nine["guest_count"], 4);
    // The minutes run with the clock, so only the type is checked.
    EXPECT_TRUE(nine["active_minutes"].is_number_integer());
    EXPECT_EQ(by_number("R")["status"], "reserved");
    EXPECT_EQ(by_number("R")["active_order_id"], "o-res");
    for (const char* free : {"10", "B", "T2"}) {
        EXPECT_EQ(by_number(free)["status"], "vacant") << free;
        // The size pins the shape of a free table's entry: a field too many or too few fails here
        // even if nobody compares its value.
        EXPECT_EQ(by_number(free).size(), 9u) << free;
    }
    EXPECT_EQ(json::parse(get("/tables?outlet_id=out-2").body).size(), 1u);

    // Moving the order moves the occupancy.
    run("UPDATE orders SET table_id = ? WHERE id IN ('o-old', 'o-new')", t2);
    // The positions rely on the sort order checked above: index 1 is table 9, which has lost its
    // orders, and index 4 is T2, which now has them.
    auto again = json::parse(get("/tables").body);
    EXPECT_EQ(again[1]["status"], "vacant");
    EXPECT_EQ(again[4]["status"], "occupied");
}

TEST_F(Tables, CreatingANumberAgainBringsTheRowBack) {
    const std::string id = make("5");
    auto first = json::parse(get("/tables/" + id).body);
    // The row is given values that differ from a new table's, so the checks after the revival can
    // tell a reset from a row that was merely undeleted.
    run("UPDATE venue_tables SET status = 'maintenance', active = 0 WHERE id = ?", id);
    ASSERT_EQ(del("/tables/" + id).status, 204u);
    EXPECT_EQ(json::parse(get("/tables").body).size(), 0u);
    EXPECT_EQ(get("/tables/" + id).status, 200u);  // still readable by id
    // A deleted table is hidden from the list and from the lookup by number.
    EXPECT_EQ(get("/tables/number/5").status, 404u);
    EXPECT_EQ(outbox("venue_table", id, "delete"), 1);

    // The body asks for active false, yet a revived table comes back active and vacant. The seats
    // do follow the body, and the id and created_at stay those of the first creation.
    auto revived = post("/tables", R"({"table_number":"5","seats":6,"active":false,"outlet_id":"out-1"})");
    ASSERT_EQ(revived.status, 201u) << revived.body;
    auto t = json::parse(revived.body);
    EXPECT_EQ(t["id"], id);
    EXPECT_EQ(t["created_at"], first["created_at"]);
    EXPECT_EQ(t["status"], "vacant");
    EXPECT_EQ(t["active"], 1);
    EXPECT_EQ(t["seats"], 6);
    EXPECT_EQ(outbox("venue_table", id, "upsert"), 1);
    // One live row means that the old row was reused and no second one was added beside it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM venue_tables WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(get("/tables/number/5").status, 200u);

    // The same number in another outlet is a table of its own; a new table
    // switched off is stored as 0.
    const std::string there = make("5", "out-2");
    EXPECT_NE(there, id);
    // A new number, unlike a revived one, keeps active false. The status in the body is ignored,
    // and seats that are not given become 2.
    auto off = json::parse(
        post("/tables", R"({"table_number":"6","active":false,"outlet_id":"out-1","status":"reserved"})").body);
    EXPECT_EQ(off["active"], 0);
    EXPECT_EQ(off["status"], "vacant");
    EXPECT_EQ(off["seats"], 2);
}

TEST_F(Tables, CreationNeedsAnOutletOfTheCaller) {
    // No outlet in the body: the token's.
    auto r = post("/tables", R"({"table_number":"1","outlet_id":""})");
    ASSERT_EQ(r.status, 201u);
    EXPECT_EQ(json::parse(r.body)["outlet_id"], "out-1");
    EXPECT_EQ(post("/tables", R"({"table_number":"1"})").status, 422u);

    // A token without an outlet and none asked for: refused, nothing stored
    // in some other outlet.
    as({.outlet = std::nullopt});
    auto refused = post("/tables", R"({"table_number":"2","outlet_id":""})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(error_of(refused), "outlet_id is required");
    // The one row is the table from the first request, so neither the 422 nor the 400 left
    // anything behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM venue_tables"), 1);

    // A paired terminal places tables in its own outlet only.
    as("owner");
    // Pairing outranks the token: an empty outlet_id now gives out-2, and naming out-1 is refused
    // instead of being redirected.
    pair_to("out-2");
    auto own = post("/tables", R"({"table_number":"3","outlet_id":""})");
    EXPECT_EQ(json::parse(own.body)["outlet_id"], "out-2");
    EXPECT_EQ(error_of(post("/tables", R"({"table_number":"4","outlet_id":"out-1"})")), "OUTLET_NOT_THIS_TERMINAL");
}

TEST_F(Tables, ChangesKeepWhatIsNotGivenAndStayInTheBusiness) {
    const std::string id = make("7");
    // Drops what the creation queued, so that the count below covers the two changes alone.
    run("DELETE FROM pending_sync");
    // Both methods make a partial change: number and seats are not in the body and must survive.
    for (const char* method : {"PUT", "PATCH"}) {
        auto r = http().request(method, "/api/v1/tables/" + id, R"({"status":"maintenance","active":false})",
                                {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200u) << method << " " << r.body;
        auto t = json::parse(r.body);
        EXPECT_EQ(t["status"], "maintenance");
        EXPECT_EQ(t["active"], 0);
        EXPECT_EQ(t["table_number"], "7");
        EXPECT_EQ(t["seats"], 2);
    }
    // The PUT and the PATCH both wrote the table, yet one entry is expected for the two.
    EXPECT_EQ(outbox("venue_table", id, "upsert"), 1);
    // An empty object is a valid change that alters nothing.
    EXPECT_EQ(json::parse(put("/tables/" + id, R"({})").body)["status"], "maintenance");
    EXPECT_EQ(put("/tables/" + id, R"({"seats":2.5})").status, 422u);

    // A table of another business, written directly. No seats are given, so the column's default
    // of 2 is what the refused PUT must leave in place.
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('theirs', 'biz-2', 'x', '1')");
    run("DELETE FROM pending_sync");
    // The foreign table gets the same answer as an id that does not exist, so the caller cannot
    // tell the two apart.
    EXPECT_EQ(error_of(put("/tables/theirs", R"({"seats":4})")), "Table not found");
    EXPECT_EQ(del("/tables/theirs").status, 404u);
    EXPECT_EQ(get("/tables/theirs").status, 404u);
    EXPECT_EQ(del("/tables/nothing").status, 404u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT seats FROM venue_tables WHERE id = 'theirs'"), 2);

    // A paired terminal changes only its own outlet's tables.
    pair_to("out-2");
    // This table is in the caller's business but in another outlet, so the answer is 403 and not
    // the 404 of a foreign business.
    EXPECT_EQ(put("/tables/" + id, R"({"seats":4})").status, 403u);
    EXPECT_EQ(del("/tables/" + id).status, 403u);
}

TEST_F(Tables, RoutesNeedTheirPermissions) {
    // The table is made before the switch to the waiter, who may only view and could not create
    // it.
    const std::string id = make("1");
    as("waiter", {"tables:view"});
    EXPECT_EQ(get("/tables").status, 200u);
    EXPECT_EQ(http()
                  .request("PATCH", "/api/v1/tables/" + id, R"({"seats":3})", {{"Content-Type", "application/json"}})
                  .status,
              403u);
    EXPECT_EQ(post("/tables", R"({"table_number":"2","outlet_id":"out-1"})").status, 403u);
}

}  // namespace
}  // namespace plivon::staff_test
