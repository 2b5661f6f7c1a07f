// Catalogue prices are never below zero: an item's base price, an add-on's
// price, an outlet's price override, and a variant's price (the item's price
// with the modifier). A variant's price modifier may take money off the
// item's price, down to nothing.

#include <string>
#include <vector>

#include "catalogue_fixture.hpp"

namespace plivon::catalogue_test {
namespace {

// Sends prices on both sides of zero through the catalogue's HTTP routes, then reads the tables
// directly to see what was stored. Each test sets up an item priced 20, keeps the ids it needs for
// later paths, and empties pending_sync before the refusals whose pending rows it counts. A
// refusal is expected to give status 400 with an exact error text and to leave the stored values
// as they were. Accepted requests at or just above zero follow, so that a check that is too strict
// fails here as well.
class CataloguePrices : public CatalogueFixture {};

// The setup uses ASSERT because the later paths are built from the ids in its replies. Near the
// end, the unknown variant is sent a modifier that would also make the price negative (20 - 25 =
// -5), so its 404 shows that a missing variant is reported ahead of a bad price.
TEST_F(CataloguePrices, NegativePricesAreRefusedAndChangeNothing) {
    const std::string tea = make_item("Tea", 20);
    const auto milk_reply = post("/items/" + tea + "/addons", R"({"name":"Milk","price":10})");
    ASSERT_EQ(milk_reply.status, 200) << milk_reply.body;
    const std::string milk = milk_reply.json()["id"];
    const auto large_reply = post("/items/" + tea + "/variants", R"({"name":"Large","price_modifier":5})");
    ASSERT_EQ(large_reply.status, 200) << large_reply.body;
    const std::string large = large_reply.json()["id"];
    ASSERT_EQ(put("/items/" + tea + "/outlets/out-1", R"({"is_active":true,"price_override":18})").status, 204);
    // Clears whatever the setup queued, so that the zero checked after the loop speaks for the
    // refused requests alone.
    run("DELETE FROM pending_sync");

    // The path leaves out the /api/v1 prefix, which the loop adds, and the error is compared as a
    // whole string.
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        std::string error;
    };
    // Amounts such as -0.01 catch a check that rounds to whole units first. For variants the sum
    // is what counts: 20 - 20.01 = -0.01 is refused. The update of Large also shows that a new
    // modifier replaces the stored 5: added to it, 20 + 5 - 25 would be 0 and pass, while 20 - 25
    // = -5 is refused. Outlet out-2 has no override yet, so its case covers a first write.
    const std::vector<Case> cases{
        {"POST", "/items", R"({"name":"Adj","base_price":-450})", "Base price cannot be negative"},
        {"POST", "/items", R"({"name":"Adj","base_price":-0.01})", "Base price cannot be negative"},
        {"PUT", "/items/" + tea, R"({"base_price":-1})", "Base price cannot be negative"},
        {"POST", "/items/" + tea + "/addons", R"({"name":"Refund","price":-5})", "Add-on price cannot be negative"},
        {"PUT", "/items/" + tea + "/addons/" + milk, R"({"name":"Milk","price":-5})",
         "Add-on price cannot be negative"},
        {"POST", "/items/" + tea + "/variants", R"({"name":"Free","price_modifier":-20.01})",
         "Variant price cannot be negative"},
        {"PUT", "/items/" + tea + "/variants/" + large, R"({"name":"Large","price_modifier":-25})",
         "Variant price cannot be negative"},
        {"PUT", "/items/" + tea + "/outlets/out-1", R"({"is_active":true,"price_override":-1})",
         "Price override cannot be negative"},
        {"PUT", "/items/" + tea + "/outlets/out-2", R"({"is_active":true,"price_override":-0.01})",
         "Price override cannot be negative"},
    };
    // EXPECT lets the loop go on after a failure, and the trace names the request that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        auto r = http().request(c.method, "/api/v1" + c.path, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_of(r), c.error);
    }
    // The row counts show that no refused POST inserted anything, and the values show that no
    // refused PUT overwrote anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = ?", tea), 20.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons"), 1);
    EXPECT_EQ(scalar<double>("SELECT price FROM item_addons WHERE id = ?", milk), 10.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants"), 1);
    EXPECT_EQ(scalar<double>("SELECT price_modifier FROM item_variants WHERE id = ?", large), 5.0);
    // A single row also proves that the refused price for out-2 created none, which is why the
    // next query can select by item alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_outlets"), 1);
    EXPECT_EQ(scalar<double>("SELECT price_override FROM item_outlets WHERE item_id = ?", tea), 18.0);
    EXPECT_EQ(pending_rows(), 0);

    // A variant that does not exist is still not found.
    EXPECT_EQ(put("/items/" + tea + "/variants/no-such-variant", R"({"name":"X","price_modifier":-25})").status, 404);

    // Zero is a price (a free item, a free add-on, a free item at one
    // outlet), and a smaller variant may cost less than the item.
    EXPECT_EQ(put("/items/" + tea, R"({"base_price":0})").status, 200);
    // The price goes back to 20 before the smaller variant is added: 20 - 5 = 15 is allowed, but
    // from a base of 0 the same modifier would give -5.
    EXPECT_EQ(put("/items/" + tea, R"({"base_price":20})").status, 200);
    auto small = post("/items/" + tea + "/variants", R"({"name":"Small","price_modifier":-5})");
    ASSERT_EQ(small.status, 200) << small.body;
    // The reply carries the modifier as sent, not the resulting price of 15.
    EXPECT_EQ(small.json()["price_modifier"], -5.0);
    EXPECT_EQ(put("/items/" + tea + "/addons/" + milk, R"({"name":"Milk","price":0})").status, 200);
    EXPECT_EQ(put("/items/" + tea + "/outlets/out-2", R"({"is_active":true,"price_override":0})").status, 204);
}

// Walks one variant around the boundary: 20 - 20 = 0 is accepted, 20 - 19.5 = 0.5 is accepted, and
// 20 - 20.5 = -0.5 is refused with -19.5 still stored. That stored modifier then sets the lowest
// price the item itself may take.
TEST_F(CataloguePrices, AVariantMayTakeTheItemDownToNothing) {
    const std::string tea = make_item("Tea", 20);
    auto free = post("/items/" + tea + "/variants", R"({"name":"Sample","price_modifier":-20})");
    ASSERT_EQ(free.status, 200) << free.body;
    const std::string id = free.json()["id"];
    EXPECT_EQ(put("/items/" + tea + "/variants/" + id, R"({"name":"Sample","price_modifier":-19.5})").status, 200);
    EXPECT_EQ(scalar<double>("SELECT price_modifier FROM item_variants WHERE id = ?", id), -19.5);
    auto below = put("/items/" + tea + "/variants/" + id, R"({"name":"Sample","price_modifier":-20.5})");
    EXPECT_EQ(below.status, 400);
    EXPECT_EQ(error_of(below), "Variant price cannot be negative");
    EXPECT_EQ(scalar<double>("SELECT price_modifier FROM item_variants WHERE id = ?", id), -19.5);

    // Nor may a lower item price take the variant there; other changes of
    // the item, and its price down to the variant's nothing, still go.
    run("DELETE FROM pending_sync");
    // With -19.5 stored, a base of 19 would put the variant at -0.5 and a base of 0 at -19.5. The
    // second body also carries a valid new name, to show that a refused update is dropped whole
    // and not applied in part.
    for (const char* body : {R"({"base_price":19})", R"({"base_price":0,"name":"Green tea"})"}) {
        auto cheaper = put("/items/" + tea, body);
        EXPECT_EQ(cheaper.status, 400) << body << " " << cheaper.body;
        EXPECT_EQ(error_of(cheaper), "Variant price cannot be negative") << body;
    }
    EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = ?", tea), 20.0);
    EXPECT_EQ(scalar<std::string>("SELECT name FROM items WHERE id = ?", tea), "Tea");
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(put("/items/" + tea, R"({"name":"Green tea"})").status, 200);
    // This is the lowest base price the variant allows: 19.5 - 19.5 = 0.
    EXPECT_EQ(put("/items/" + tea, R"({"base_price":19.5})").status, 200);
}

}  // namespace
}  // namespace plivon::catalogue_test
