// Catalogue prices are never below zero: an item's base price and an
// add-on's price. A variant's price modifier may take money off the item's
// price.

#include <string>
#include <vector>

#include "catalogue_fixture.hpp"

namespace plivon::catalogue_test {
namespace {

class CataloguePrices : public CatalogueFixture {};

TEST_F(CataloguePrices, NegativePricesAreRefusedAndChangeNothing) {
    const std::string tea = make_item("Tea", 20);
    const auto milk_reply = post("/items/" + tea + "/addons", R"({"name":"Milk","price":10})");
    ASSERT_EQ(milk_reply.status, 200) << milk_reply.body;
    const std::string milk = milk_reply.json()["id"];
    run("DELETE FROM pending_sync");

    struct Case {
        std::string method;
        std::string path;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {"POST", "/items", R"({"name":"Adj","base_price":-450})", "Base price cannot be negative"},
        {"POST", "/items", R"({"name":"Adj","base_price":-0.01})", "Base price cannot be negative"},
        {"PUT", "/items/" + tea, R"({"base_price":-1})", "Base price cannot be negative"},
        {"POST", "/items/" + tea + "/addons", R"({"name":"Refund","price":-5})", "Add-on price cannot be negative"},
        {"PUT", "/items/" + tea + "/addons/" + milk, R"({"name":"Milk","price":-5})",
         "Add-on price cannot be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        auto r = http().request(c.method, "/api/v1" + c.path, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(scalar<double>("SELECT base_price FROM items WHERE id = ?", tea), 20.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons"), 1);
    EXPECT_EQ(scalar<double>("SELECT price FROM item_addons WHERE id = ?", milk), 10.0);
    EXPECT_EQ(pending_rows(), 0);

    // Zero is a price (a free item, a free add-on); a smaller variant may
    // cost less than the item.
    EXPECT_EQ(put("/items/" + tea, R"({"base_price":0})").status, 200);
    EXPECT_EQ(put("/items/" + tea + "/addons/" + milk, R"({"name":"Milk","price":0})").status, 200);
    auto small = post("/items/" + tea + "/variants", R"({"name":"Small","price_modifier":-5})");
    ASSERT_EQ(small.status, 200) << small.body;
    EXPECT_EQ(small.json()["price_modifier"], -5.0);
}

}  // namespace
}  // namespace plivon::catalogue_test
