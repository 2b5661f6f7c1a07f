// The supplier records: create and change with their outbox rows, the list
// and single read with what purchase orders still owe, the pick list, and
// delete; every id matched to the caller's business.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/purchasing/records.hpp"
#include "areas/suppliers/supplier_fixture.hpp"

namespace plivon::suppliers_test {
namespace {

using nlohmann::json;

// Sends requests to the supplier routes and checks the answer together with what is left in the
// suppliers, item_suppliers, purchase_orders and pending_sync tables. SetUp signs in a manager who
// may view and manage suppliers, and tests that need other rights sign in again. Rows that should
// exist without a queued change are inserted through the fixture's SQL helpers, so the outbox
// checks see only what the routes queued. Many answers are compared as raw text, because the order
// of keys is part of what is checked.
class Suppliers : public SupplierFixture {
protected:
    void SetUp() override {
        // The base must run first: it ends by signing in the storekeeper, and the manager sign-in
        // below has to replace that.
        SupplierFixture::SetUp();
        as("manager", {"suppliers:view", "suppliers:manage"});
    }
};

TEST_F(Suppliers, ACreateStoresTheBodyUnderTheCallersBusiness) {
    // The body names biz-2, but the supplier is stored under biz-1: the business comes from the
    // caller and the field in the body has no effect.
    auto r = post("/suppliers", R"({"name":"Fresh Farms","business_id":"biz-2","phone":""})");
    ASSERT_EQ(r.status, 201u) << r.body;
    // The id is made on the server, so it is read from the answer and spliced into the expected
    // text below.
    const std::string id = r.json()["id"];
    EXPECT_EQ(id.size(), 36u);
    // Every key in record order; unset texts are null, the empty phone stays
    // empty, and both stamps take the column default's form.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","name":"Fresh Farms","phone":"","email":null,"address":null,)"
                          R"("contact_person":null,"payment_terms":null,"notes":null,"active":true,)"
                          R"("created_at":"2025-03-14 10:00:00","updated_at":"2025-03-14 10:00:00"})");
    // The new supplier must also be queued for sync, once.
    EXPECT_EQ(outbox("supplier", id, "upsert"), 1);

    // Inactive on request; null is "not given"; an empty name is a name; two
    // of one name are two suppliers.
    EXPECT_FALSE(post("/suppliers", R"({"name":"Idle","active":false})").json()["active"].get<bool>());
    EXPECT_TRUE(post("/suppliers", R"({"name":"Null","active":null})").json()["active"].get<bool>());
    EXPECT_EQ(post("/suppliers", R"({"name":""})").status, 201u);
    EXPECT_NE(post("/suppliers", R"({"name":"Twin"})").json()["id"],
              post("/suppliers", R"({"name":"Twin"})").json()["id"]);
    // Fresh Farms, Idle, Null, the empty name and two Twins make six. Only Idle was stored as
    // inactive.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers WHERE business_id = 'biz-1'"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers WHERE active = 0"), 1);
}

TEST_F(Suppliers, BodiesThatDoNotFitAreRefusedWithNothingWritten) {
    // JSON that parses but has the wrong shape answers 422 with this prefix, while text that is
    // not JSON at all answers 400 with another one.
    constexpr const char* kUnfit = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        const char* body;
        unsigned status;
        // A piece of text the answer must contain. The empty one is found in any answer, so that
        // case checks only the status and the prefix.
        const char* part;
    } cases[] = {
        {R"({"phone":"1"})", 422u, "missing field `name`"},
        {R"({"name":null})", 422u, "invalid type: null"},
        {R"({"name":"a","active":1})", 422u, "invalid type: integer `1`, expected a boolean"},
        {R"({"name":"a","name":"b"})", 422u, "duplicate field `name`"},
        {R"({"name":5})", 422u, "invalid type: integer `5`"},
        {R"({"name":"a")", 400u, ""},
    };
    for (const Case& c : cases) {
        auto r = post("/suppliers", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.status == 422u ? kUnfit : "Failed to parse the request body as JSON: "))
            << c.body << " -> " << r.body;
        EXPECT_NE(r.body.find(c.part), std::string::npos) << c.body << " -> " << r.body;
    }
    // The array form of the record reads too.
    auto r = post("/suppliers", R"(["Array", null, null, null, null, null, null, false])");
    // The values are taken by position here, with the name first and the active flag eighth.
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["name"], "Array");
    r = post("/suppliers", R"(["Short"])");
    // By position all eight values are needed, although the object form may leave out everything
    // but the name.
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(r.body.find("invalid length 1, expected struct CreateSupplierRequest with 8 elements"), std::string::npos)
        << r.body;
    // The array body is the only one accepted, so one supplier and one queued change show that no
    // refused body left anything behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 1);
}

TEST_F(Suppliers, AnUpdateChangesOnlyWhatItGives) {
    // Written straight to the table, so the stamps are older than the pinned clock and nothing is
    // queued before the first update.
    run("INSERT INTO suppliers (id, business_id, name, phone, notes, created_at, updated_at) VALUES "
        "('sup-1', 'biz-1', 'Dairy', '555', 'old', '2025-01-01 08:00:00', '2025-01-01 08:00:00')");

    // Nothing given: nothing changes, not even the stamp, but the cloud is told.
    auto r = put("/suppliers/sup-1", "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["updated_at"], "2025-01-01 08:00:00");
    EXPECT_EQ(outbox("supplier", "sup-1", "upsert"), 1);

    // The clock moves on from the fixture's 10:00, so a new stamp can be told from both the stored
    // one and the earlier time. The manager signs in again after the move.
    pin("2025-03-14T11:30:00.250Z");
    as("manager", {"suppliers:view", "suppliers:manage"});
    // One body covers three readings: null means "not given", an empty text is a value and
    // overwrites, and business_id is ignored.
    r = put("/suppliers/sup-1", R"({"phone":null,"notes":"","active":false,"business_id":"biz-2"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    json j = r.json();
    EXPECT_EQ(j["phone"], "555");  // null leaves it
    EXPECT_EQ(j["notes"], "");
    EXPECT_EQ(j["active"], false);
    EXPECT_EQ(j["name"], "Dairy");
    EXPECT_EQ(j["business_id"], "biz-1");
    EXPECT_EQ(j["created_at"], "2025-01-01 08:00:00");
    // An update stamps in ISO form with milliseconds, whereas a create leaves the column default's
    // form, so readers of this field meet both.
    EXPECT_EQ(j["updated_at"], "2025-03-14T11:30:00.250Z");
    // The second change to the same supplier leaves the count of queued upserts at one.
    EXPECT_EQ(outbox("supplier", "sup-1", "upsert"), 1);

    // A stored flag of 2 is active.
    run("UPDATE suppliers SET active = 2 WHERE id = 'sup-1'");
    EXPECT_EQ(get("/suppliers/sup-1").json()["active"], true);
}

TEST_F(Suppliers, AnotherBusinessesSupplierIsNotFoundAndStaysAsItWas) {
    supplier("theirs", "Theirs", true, "biz-2");
    // An id of another business and an id that does not exist get the same answer, so a caller
    // cannot learn which ids are in use elsewhere.
    for (const char* id : {"theirs", "nobody"}) {
        // The empty body is tried as well: an update that would change nothing must still be
        // refused when the supplier is not the caller's.
        for (const char* body : {R"({"name":"Mine now"})", "{}"}) {
            auto r = put(std::string("/suppliers/") + id, body);
            EXPECT_EQ(r.status, 404u) << id << body;
            EXPECT_EQ(r.body, R"({"error":"Supplier not found"})");
        }
        auto r = get(std::string("/suppliers/") + id);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, R"({"error":"Supplier not found"})");
        r = del(std::string("/suppliers/") + id);
        EXPECT_EQ(r.status, 404u) << id;
    }
    EXPECT_EQ(scalar("SELECT name FROM suppliers WHERE id = 'theirs'"), "Theirs");
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    // The one stored supplier belongs to biz-2, so an empty list shows that the list is limited to
    // the caller's business too.
    EXPECT_EQ(get("/suppliers").body, "[]");
}

TEST_F(Suppliers, TheBalanceCountsDueOrdersInWholePaise) {
    struct Case {
        const char* what;
        double total;
        double paid;
        const char* status;
        double outstanding;
        std::int64_t due;
    } cases[] = {
        {"no orders", 0, 0, nullptr, 0, 0},
        {"cancelled", 500, 0, "cancelled", 0, 0},
        {"paid", 500, 500, "received", 0, 0},
        {"a paisa short", 100, 99.99, "received", 0, 0},
        {"a paisa short again", 10.5, 10.49, "received", 0, 0},
        {"two paise short", 100, 99.98, "received", 0.02, 1},
        {"overpaid", 100, 120, "received", 0, 0},
        {"a draft", 80.5, 0, "draft", 80.5, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a supplier of its own, so an order from one case cannot add to the balance
        // of another.
        const std::string sup = "sup-" + std::to_string(++n);
        supplier(sup);
        // A null status means that no order is made at all.
        if (c.status)
            purchase_order({.id = sup + "-po", .supplier = sup, .total = c.total, .paid = c.paid, .status = c.status});
        auto r = get("/suppliers/" + sup);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["outstanding"].get<double>(), c.outstanding) << c.what;
        EXPECT_EQ(r.json()["orders_due"].get<std::int64_t>(), c.due) << c.what;
    }

    // Two due orders, one overpaid, one at another outlet, one without an
    // outlet; orders without a supplier or of another business count for
    // nobody.
    supplier("big");
    // The due parts are 250.5, 300.25 - 200 = 100.25 and 0.1, together 350.85 from three orders.
    // The 40 overpaid on b3 does not reduce what the other orders owe.
    purchase_order({.id = "b1", .supplier = "big", .total = 250.5, .paid = 0});
    purchase_order({.id = "b2",
                    .supplier = "big",
                    .total = 300.25,
                    .paid = 200,
                    .status = "partially_received",
                    .outlet = "out-2"});
    purchase_order({.id = "b3", .supplier = "big", .total = 10, .paid = 50});
    purchase_order({.id = "b4", .supplier = "big", .total = 0.1, .paid = 0, .outlet = std::nullopt});
    purchase_order({.id = "b5", .supplier = std::nullopt, .total = 999});
    // This order names the supplier but belongs to biz-2, so matching on the supplier id alone
    // would add 999.
    purchase_order({.id = "b6", .supplier = "big", .total = 999, .business = "biz-2"});
    auto r = get("/suppliers/big");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["outstanding"].get<double>(), 350.85);
    EXPECT_EQ(r.json()["orders_due"], 3);
    // Flat: the supplier's twelve keys, then the two figures.
    const json j = r.json();
    // Parsing into json sorts the keys, so their order can only be checked on the raw body. The
    // stamp is taken from the parsed answer because its value is not fixed here.
    const std::string tail = R"(","updated_at":")" + j["updated_at"].get<std::string>() +
                             R"(","outstanding":350.85,"orders_due":3})";
    EXPECT_TRUE(r.body.ends_with(tail)) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"id":"big","business_id":"biz-1","name":"Supplier big",)")) << r.body;

    // The list carries the same figures, inactive suppliers included.
    run("UPDATE suppliers SET active = 0 WHERE id = 'big'");
    auto list = get("/suppliers");
    ASSERT_EQ(list.status, 200u);
    // Eight suppliers from the cases and the one named big.
    ASSERT_EQ(list.json().size(), 9u);
    for (const auto& s : list.json()) {
        if (s["id"] == "big") {
            EXPECT_EQ(s["outstanding"].get<double>(), 350.85);
            EXPECT_EQ(s["active"], false);
        }
    }
}

// The list sums the due orders from a partial index; it serves the sum only
// while its condition is the very text the query uses.
TEST_F(Suppliers, TheDueIndexHoldsExactlyTheOrdersTheBalanceCounts) {
    auto sql = scalar<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_purchase_orders_supplier_due'");
    ASSERT_TRUE(sql.has_value());
    // The stored CREATE INDEX statement ends with its WHERE clause, so matching the end compares
    // the whole condition. Anyone changing kPoDueCondition has to recreate the index with the same
    // text.
    EXPECT_TRUE(sql->ends_with(" WHERE " + std::string(purchasing::kPoDueCondition))) << *sql;
}

TEST_F(Suppliers, ThePickListHasActiveSuppliersByNameAndWinsOverAnId) {
    as("waiter", {"orders:view"});
    // No supplier exists yet, so an empty list, and not the "Supplier not found" error, shows that
    // "pick" was not read as an id.
    EXPECT_EQ(get("/suppliers/pick").body, "[]");
    supplier("s-b", "banana Co");
    supplier("s-a", "Apple Co");
    supplier("s-z", "zebra");
    supplier("s-off", "Asleep", false);
    // By name this supplier would head the list, so a missing business check would show at once.
    supplier("s-theirs", "Aardvark", true, "biz-2");
    auto r = get("/suppliers/pick");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body,
              R"([{"id":"s-a","name":"Apple Co"},{"id":"s-b","name":"banana Co"},{"id":"s-z","name":"zebra"}])");
    // Any signed-in caller picks; reading suppliers needs the right.
    EXPECT_EQ(get("/suppliers").status, 403u);
    EXPECT_EQ(get("/suppliers/s-a").status, 403u);
}

TEST_F(Suppliers, ADeleteTakesTheItemLinksAndLeavesOrdersTheirId) {
    supplier("sup-1");
    mapping("bread", "sup-1", std::nullopt, 12);
    mapping("milk", "sup-1", "out-1", 40);
    purchase_order({.id = "po-1", .supplier = "sup-1", .total = 100});

    auto r = del("/suppliers/sup-1");
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppliers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_suppliers"), 0);
    // The order keeps the id although no such supplier exists any more, so code that reads orders
    // must cope with an id that leads nowhere.
    EXPECT_EQ(scalar("SELECT supplier_id FROM purchase_orders WHERE id = 'po-1'"), "sup-1");
    EXPECT_EQ(outbox("supplier", "sup-1", "delete"), 1);

    // Gone already: nothing to delete, nothing queued.
    EXPECT_EQ(del("/suppliers/sup-1").status, 404u);
    EXPECT_EQ(outbox("supplier", "sup-1", "delete"), 1);
}

}  // namespace
}  // namespace plivon::suppliers_test
