// The availability routes: the menu's availability, the manual "finished"
// flag and the holders of an item's stock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/staff_fixture.hpp"

namespace plivon::availability_test {
namespace {

using nlohmann::json;
using staff_test::error_of;

// Shared ground for the tests below: two outlets, three items and a signed-in manager. The
// identity set by as() stays in force for later requests, so a test that switches role must do so
// after the requests meant for the manager.
class AvailabilityRoutes : public staff_test::ServerFixture {
protected:
    // The base SetUp runs first because the seeding, the SQL and the sign-in all rely on what it
    // prepares. The item ids differ in one respect each: sam is an ordinary item, idli has
    // daily_item set, and theirs belongs to biz-2.
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-b", .business = "biz-2", .name = "Theirs"}});
        run("INSERT INTO items (id, business_id, name) VALUES ('sam', 'biz-1', 'Samosa')");
        run("INSERT INTO items (id, business_id, name, daily_item) VALUES ('idli', 'biz-1', 'Idli', 1)");
        run("INSERT INTO items (id, business_id, name) VALUES ('theirs', 'biz-2', 'Theirs')");
        as("manager");
    }
    void as_outletless(const std::string& role) { as({.role = role, .outlet = std::nullopt}); }
    // Fetches the whole listing as the current caller and picks out one entry, so the result
    // changes with the role and outlet last set. The status check is an EXPECT because gtest's
    // ASSERT macros can only be used in functions returning void.
    json availability_of(const std::string& item) {
        auto r = get("/items/availability");
        EXPECT_EQ(r.status, 200u) << r.body;
        for (const auto& a : r.json()) {
            if (a["item_id"] == item) return a;
        }
        // An item missing from the listing comes back as JSON null, which then fails a comparison
        // with a full object.
        return nullptr;
    }
    // Counts across all outlets, items and days, so a stray row under another key shows up too.
    std::int64_t stock_rows() { return count("SELECT COUNT(*) FROM item_stock"); }
};

TEST_F(AvailabilityRoutes, MarkingFinishedKeepsOneRowPerOutletItemAndDay) {
    auto first = put("/items/sam/availability", R"({"in_stock":false})");
    ASSERT_EQ(first.status, 200u) << first.body;
    // Compares the raw text, so key order and spacing matter here, unlike in the parsed
    // comparisons further down. The date comes from the server's clock, not from the request.
    EXPECT_EQ(first.body, R"({"date":"2025-03-01","in_stock":false,"item_id":"sam"})");
    const auto id = scalar("SELECT id FROM item_stock");
    const auto created = scalar("SELECT created_at FROM item_stock");
    // Both values are optionals. Stopping here keeps the later *id from dereferencing an empty
    // one.
    ASSERT_TRUE(id && created);
    EXPECT_EQ(availability_of("sam"),
              json::parse(R"({"item_id":"sam","in_stock":false,"marked_manually":true,"quantity":null,
                              "reason":"manual"})"));

    // Again, then available again, through the admin panel's path: one row,
    // the first id and created_at, an outbox row naming that id.
    ASSERT_EQ(put("/items/stock/sam", R"({"in_stock":false,"outlet_id":""})").status, 200u);
    // A null outlet_id acts like the omitted one in the first request: it falls back to the
    // caller's own outlet, which is why the row count stays at one.
    ASSERT_EQ(put("/items/stock/sam", R"({"in_stock":true,"outlet_id":null})").status, 200u);
    EXPECT_EQ(stock_rows(), 1);
    EXPECT_EQ(scalar("SELECT id FROM item_stock"), id);
    EXPECT_EQ(scalar("SELECT created_at FROM item_stock"), created);
    EXPECT_EQ(scalar<std::int64_t>("SELECT in_stock FROM item_stock"), 1);
    // Three writes have been made to the row by now, yet a single upsert entry is expected for its
    // id.
    EXPECT_EQ(outbox("item_stock", *id, "upsert"), 1);
    // Whole objects are compared, so this also proves that the reason key is gone once the flag is
    // lifted.
    EXPECT_EQ(availability_of("sam"),
              json::parse(R"({"item_id":"sam","in_stock":true,"marked_manually":false,"quantity":null})"));
}

TEST_F(AvailabilityRoutes, ADailyItemsFlagLastsItsDayAndOthersLastUntilChanged) {
    ASSERT_EQ(put("/items/idli/availability", R"({"in_stock":false})").status, 200u);
    ASSERT_EQ(put("/items/sam/availability", R"({"in_stock":false})").status, 200u);
    EXPECT_EQ(availability_of("idli")["in_stock"], false);
    EXPECT_EQ(availability_of("sam")["in_stock"], false);
    // Moves the server from 2025-03-01 to the next day with no write in between, so any change in
    // the listing comes from the date alone.
    server_->clock().advance(std::chrono::hours(24));
    EXPECT_EQ(availability_of("idli")["in_stock"], true);
    EXPECT_EQ(availability_of("idli")["marked_manually"], false);
    EXPECT_EQ(availability_of("sam")["in_stock"], false);
    EXPECT_EQ(availability_of("sam")["reason"], "manual");
}

TEST_F(AvailabilityRoutes, FlagRefusalsWriteNothing) {
    // An empty error means only the status is compared. The what text labels a failure, since all
    // cases share the same assertions.
    struct Case {
        const char* what;
        std::string path, body;
        unsigned status;
        std::string error;
    };
    // An outlet of another business and one that does not exist get the same 403 and code, so the
    // reply does not reveal which ids exist elsewhere.
    const std::vector<Case> cases = {
        {"outlet of another business", "/items/sam/availability", R"({"in_stock":false,"outlet_id":"out-b"})", 403,
         "OUTLET_NOT_IN_BUSINESS"},
        {"no such outlet", "/items/sam/availability", R"({"in_stock":false,"outlet_id":"nowhere"})", 403,
         "OUTLET_NOT_IN_BUSINESS"},
        {"item of another business", "/items/theirs/availability", R"({"in_stock":false})", 404, "Not found"},
        {"no such item", "/items/ghost/availability", R"({"in_stock":false})", 500, ""},
        {"in_stock missing", "/items/sam/availability", R"({"outlet_id":"out-1"})", 422, ""},
        {"in_stock not a boolean", "/items/sam/availability", R"({"in_stock":"false"})", 422, ""},
    };
    for (const Case& c : cases) {
        auto r = put(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.what;
        }
    }
    as_outletless("manager");
    // With no outlet in the token, a null outlet_id has nothing to fall back to, hence 400 instead
    // of the 200 a manager with an outlet gets.
    auto none = put("/items/sam/availability", R"({"in_stock":false,"outlet_id":null})");
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.json(), json::parse(R"({"error":"OUTLET_REQUIRED",
                                           "message":"Select an outlet before marking an item finished."})"));
    // Checked once after the six cases and the outletless request, so a single write by one of
    // them fails here.
    EXPECT_EQ(stock_rows(), 0);
    EXPECT_EQ(outbox_of("item_stock"), 0);

    // A caller without stock:manage is refused before anything runs.
    as("waiter", {"menu:view"});
    EXPECT_EQ(put("/items/sam/availability", R"({"in_stock":false})").status, 403u);
}

TEST_F(AvailabilityRoutes, ListingShowsCountsHeldAndWhatIsLeft) {
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l1', 'biz-1', 'out-1', 'sam', 5, '2025-03-01T08:00:00Z')");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
        "VALUES ('ol1', 'biz-1', 'o1', 'sam', 'Samosa', 1.5, '2025-03-01 09:00:00')");
    // An order whose only line of the item is a return holds nothing (and
    // does not break the sum).
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
        "VALUES ('o2', 'biz-1', 'out-1', '2', 'open', '2025-03-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
        "VALUES ('ol2', 'biz-1', 'o2', 'idli', 'Idli', -1, '2025-03-01 09:00:00')");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l2', 'biz-1', 'out-1', 'idli', 2, '2025-03-01T08:00:00Z')");
    // The return of -1 neither adds a held key nor raises what is left: available stays 2.0, not
    // 3.0.
    EXPECT_EQ(availability_of("idli"),
              json::parse(R"({"item_id":"idli","in_stock":true,"marked_manually":false,"quantity":2.0,
                              "available":2.0})"));
    // The open order line holds 1.5 of the 5 counted, leaving 3.5. The held key is present only
    // when something is held.
    EXPECT_EQ(availability_of("sam"),
              json::parse(R"({"item_id":"sam","in_stock":true,"marked_manually":false,"quantity":5.0,"held":1.5,
                              "available":3.5})"));
    // Without an outlet: no counts, nothing held.
    as_outletless("manager");
    EXPECT_EQ(availability_of("sam")["quantity"], nullptr);
    EXPECT_FALSE(availability_of("sam").contains("held"));
}

TEST_F(AvailabilityRoutes, HoldersListOrdersBillsAndHeldOrders) {
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l1', 'biz-1', 'out-1', 'sam', 10, '2025-03-01T08:00:00Z')");
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('t1', 'biz-1', 'out-1', 'T4')");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date) "
        "VALUES ('b1', 'biz-1', 'out-1', 'B-7', 'unpaid', '2025-03-01')");
    // Adds one open order with a single line of sam. The id doubles as the order number, and an
    // empty bill or table is stored as NULL.
    const auto order = [&](const std::string& id, const std::optional<std::string>& bill,
                           const std::optional<std::string>& table, double quantity) {
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id, table_id) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'open', '2025-03-01', ?, ?)",
            id, id, bill, table);
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', ?, 'sam', 'Samosa', ?, '2025-03-01 09:00:00')",
            "l-" + id, id, quantity);
    };
    order("o-open", std::nullopt, std::nullopt, 1);
    // These two orders share bill b1 and must merge into one holder of 2 + 0.5 = 2.5. Only the
    // second has a table, and the bill must still report T4.
    order("o-b1", std::string("b1"), std::nullopt, 2);
    order("o-b2", std::string("b1"), std::string("t1"), 0.5);
    // A return must not offset other holders. If it counted, held would be 5.5 instead of 6.5.
    order("o-return", std::nullopt, std::nullopt, -1);
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_by, held_at, "
        "keeps_stock_until) VALUES ('h1', 'biz-1', 'out-1', 'x', '[]', 'user-cashier', '2025-03-01T09:15:00.000Z', "
        "'2025-03-01T09:20:00.500Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'sam', 3)");

    as("waiter", {"menu:view"});
    auto r = get("/items/sam/holders");
    ASSERT_EQ(r.status, 200u) << r.body;
    json reply = r.json();
    EXPECT_EQ(reply["name"], "Samosa");
    EXPECT_EQ(reply["quantity"], 10.0);
    // 1 from the open order, 2.5 from the bill and 3 from the held order make 6.5, and 10 - 6.5
    // leaves 3.5.
    EXPECT_EQ(reply["held"], 6.5);
    EXPECT_EQ(reply["available"], 3.5);
    json holders = reply["holders"];
    // Must stop the test on a mismatch, because holders[2] is read below.
    ASSERT_EQ(holders.size(), 3u) << holders;
    // The order and bill holders come in the statement's order.
    json by_kind = json::object();
    // Keyed by kind so that the order and the bill may arrive either way round. The held order is
    // read by position, as it must come last.
    for (const auto& h : holders) by_kind[h["kind"].get<std::string>()] = h;
    EXPECT_EQ(by_kind["order"], json::parse(R"({"kind":"order","id":"o-open","quantity":1.0})"));
    EXPECT_EQ(by_kind["bill"],
              json::parse(R"({"kind":"bill","id":"b1","quantity":2.5,"bill_number":"B-7","table_number":"T4"})"));
    // The 298 seconds run from the server's clock to keeps_stock_until, so changing the fixture's
    // start time or that timestamp changes this number. The waiter is not user-cashier, hence mine
    // is false.
    EXPECT_EQ(holders[2], json::parse(R"({"kind":"held_order","id":"h1","quantity":3.0,"mine":false,
                                          "seconds_left":298,"can_release":false})"));

    as("cashier");
    EXPECT_EQ(get("/items/sam/holders").json()["holders"][2]["can_release"], true);  // the holder

    // An unknown item is no error; a token without an outlet sees no holders.
    auto ghost = get("/items/ghost/holders");
    EXPECT_EQ(ghost.body,
              R"({"item_id":"ghost","name":null,"quantity":null,"held":0.0,"available":null,"holders":[]})");
    as_outletless("manager");
    // Sam still has its stock row and holders in out-1. Leaving the outlet out of the token is
    // enough to hide both the count and the list.
    auto bare = get("/items/sam/holders").json();
    EXPECT_EQ(bare["holders"], json::array());
    EXPECT_EQ(bare["quantity"], nullptr);
}

}  // namespace
}  // namespace plivon::availability_test
