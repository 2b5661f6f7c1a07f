// Recipe lines over the real server: one line per key, the outbox rows the
// cloud needs, and the refusals.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::recipes_test {
namespace {

using nlohmann::json;
using staff_test::error_of;

// Posts, lists and deletes the ingredient lines of an item through the server, then checks the
// replies against item_ingredients and the outbox. SetUp seeds three items for biz-1 and one for
// biz-2, which the cases use to tell an item of the business from a foreign one. Lines are created
// through upsert, and direct SQL is used for states the cases do not reach through the API, such
// as a line whose ingredient has vanished.
class Recipes : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        db::set_nested_borrow_check(true);  // a request holds one pooled connection at a time
        // The base SetUp has to come first, since these inserts need its database. Oil has no base
        // price and burger no unit, so the optional columns are left out for some items.
        run("INSERT INTO items (id, business_id, name, base_price) VALUES ('burger', 'biz-1', 'Burger', 120)");
        run("INSERT INTO items (id, business_id, name, unit, base_price) VALUES ('flour', 'biz-1', 'Flour', 'kg', "
            "40.5)");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('oil', 'biz-1', 'Oil', 'l')");
        run("INSERT INTO items (id, business_id, name) VALUES ('theirs', 'biz-2', 'Theirs')");
    }
    // The default of 201 holds for an update as well as for a new line, so the status does not
    // tell the two apart. Parsing with exceptions off turns a reply that is not JSON into a
    // discarded value, and the status failure above still prints the body.
    json upsert(const std::string& item, const json& body, unsigned expected = 201) {
        auto r = post("/items/" + item + "/ingredients", body.dump());
        EXPECT_EQ(r.status, expected) << r.body;
        return json::parse(r.body, nullptr, false);
    }
};

TEST_F(Recipes, OneLinePerKeyUpdatedInPlace) {
    auto first = upsert("burger",
                        {{"ingredient_id", "flour"}, {"quantity", 150}, {"unit", "g"}, {"yield_percentage", 80}});
    const std::vector<std::string> keys = {"id",
                                           "business_id",
                                           "item_id",
                                           "variant_id",
                                           "ingredient_id",
                                           "quantity",
                                           "unit",
                                           "yield_percentage",
                                           "created_at",
                                           "updated_at",
                                           "ingredient_name",
                                           "ingredient_unit",
                                           "ingredient_price"};
    std::vector<std::string> got;
    for (auto it = first.begin(); it != first.end(); ++it) got.push_back(it.key());
    // Comparing sets catches a missing key as well as an extra one, but leaves the order of the
    // keys open.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_EQ(first["variant_id"], nullptr);
    EXPECT_EQ(first["ingredient_name"], "Flour");
    // This is the unit of the flour item; the line itself was posted in g. The two may differ, and
    // the reply carries both.
    EXPECT_EQ(first["ingredient_unit"], "kg");
    EXPECT_EQ(first["ingredient_price"], 40.5);
    EXPECT_EQ(first["created_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(first["created_at"].get<std::string>()[10], ' ');
    const std::string id = first["id"];
    EXPECT_EQ(outbox("item_ingredient", id, "upsert"), 1);

    // The same key (variant absent or null alike) updates the line; an
    // omitted yield is 100 again.
    auto second = upsert("burger",
                         {{"variant_id", nullptr}, {"ingredient_id", "flour"}, {"quantity", 200}, {"unit", "kg"}});
    // The same id and created_at with new values prove an update in place. A delete followed by an
    // insert would also leave one row, but would change the id that the outbox row refers to.
    EXPECT_EQ(second["id"], id);
    EXPECT_EQ(second["quantity"], 200.0);
    EXPECT_EQ(second["unit"], "kg");
    EXPECT_EQ(second["yield_percentage"], 100.0);
    EXPECT_EQ(second["created_at"], first["created_at"]);
    const std::string updated = second["updated_at"];
    EXPECT_EQ(updated.size(), 24u);  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    EXPECT_EQ(updated.back(), 'Z');
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_ingredients"), 1);

    // A variant's line lives beside the base line; any item of the business
    // is an ingredient, the item itself included; sizes are not judged.
    auto variant = upsert("burger", {{"variant_id", "large"},
                                     {"ingredient_id", "flour"},
                                     {"quantity", -1},
                                     {"unit", "g"},
                                     {"yield_percentage", 0}});
    // The variant is part of the key, so flour for large gets its own line beside the base flour
    // line. A quantity of -1 and a yield of 0 are stored without complaint.
    EXPECT_NE(variant["id"], id);
    upsert("burger", {{"ingredient_id", "burger"}, {"quantity", 1}, {"unit", "pcs"}});
    // The array form of the body.
    upsert("burger", json::array({nullptr, "oil", 0.05, "l", nullptr}));
    // The four lines are flour, flour for large, burger itself and oil. The array body gives
    // variant, ingredient, quantity, unit and yield by position.
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_ingredients"), 4);

    auto list = get("/items/burger/ingredients");
    ASSERT_EQ(list.status, 200u);
    EXPECT_EQ(list.json().size(), 4u);
    EXPECT_EQ(get("/items/nothing/ingredients").body, "[]");
    // A line whose ingredient row is gone lists with null ingredient keys.
    run("DELETE FROM item_ingredients WHERE ingredient_id <> 'oil'");
    // Just the oil line is left at this point, so element 0 of the list is certain to be the one
    // whose ingredient no longer exists.
    run("UPDATE item_ingredients SET ingredient_id = 'vanished'");
    auto orphan = get("/items/burger/ingredients").json()[0];
    EXPECT_EQ(orphan["ingredient_name"], nullptr);
    EXPECT_EQ(orphan["ingredient_unit"], nullptr);
    EXPECT_EQ(orphan["ingredient_price"], nullptr);
}

TEST_F(Recipes, RefusalsWriteNothing) {
    // Each case pairs a body with the item in the path and the expected error. A foreign item and
    // an unknown one get the same text, so the reply does not tell them apart. The oil-large
    // variant belongs to the right business but to another item, which is still refused.
    const std::pair<json, std::pair<std::string, std::string>> cases[] = {
        {{{"ingredient_id", "flour"}, {"quantity", 1}, {"unit", "g"}}, {"theirs", "Item not found"}},
        {{{"ingredient_id", "theirs"}, {"quantity", 1}, {"unit", "g"}}, {"burger", "Ingredient not found"}},
        {{{"ingredient_id", "flour"}, {"quantity", 1}, {"unit", "g"}}, {"ghost", "Item not found"}},
        // A variant line names a variant of the path's own item.
        {{{"ingredient_id", "flour"}, {"variant_id", "oil-large"}, {"quantity", 1}, {"unit", "g"}},
         {"burger", "Variant not found"}},
        {{{"ingredient_id", "flour"}, {"variant_id", "their-large"}, {"quantity", 1}, {"unit", "g"}},
         {"burger", "Variant not found"}},
    };
    run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES ('oil-large', 'biz-1', 'oil', 'Large')");
    run("INSERT INTO item_variants (id, business_id, item_id, name) VALUES ('their-large', 'biz-2', 'theirs', "
        "'Large')");
    for (const auto& [body, expected] : cases) {
        auto r = post("/items/" + expected.first + "/ingredients", body.dump());
        EXPECT_EQ(r.status, 400u);
        // The extra parentheses keep the comma inside the braces from being read as a macro
        // argument separator.
        EXPECT_EQ(r.body, (json{{"error", expected.second}}.dump()));
    }
    // A body that lacks a required key fails with 422 while being read; the cases above were well
    // formed and failed with 400 on a lookup.
    for (const char* missing : {"ingredient_id", "quantity", "unit"}) {
        json body = {{"ingredient_id", "flour"}, {"quantity", 1}, {"unit", "g"}};
        body.erase(missing);
        auto r = post("/items/burger/ingredients", body.dump());
        EXPECT_EQ(r.status, 422u);
        EXPECT_NE(r.body.find(std::string("missing field `") + missing + "`"), std::string::npos) << r.body;
    }
    // Three elements stop short of the unit, so the array form is refused like an object without
    // that key.
    EXPECT_EQ(post("/items/burger/ingredients", json::array({nullptr, "flour", 1}).dump()).status, 422u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_ingredients"), 0);
    EXPECT_EQ(outbox_of("item_ingredient"), 0);
    // Writing recipes needs recipe:write, reading recipe:view.
    as("cashier", {"recipe:view"});
    // The body is valid, so the 403 comes from the missing permission alone.
    EXPECT_EQ(post("/items/burger/ingredients", R"({"ingredient_id":"flour","quantity":1,"unit":"g"})").status, 403u);
    EXPECT_EQ(get("/items/burger/ingredients").status, 200u);
}

TEST_F(Recipes, DeletingALine) {
    const std::string id = upsert("burger", {{"ingredient_id", "flour"}, {"quantity", 1}, {"unit", "g"}})["id"];
    // Only the line id and the business count, not the item in the path.
    auto r = del("/items/other/ingredients/" + id);
    // The item named in this path was not seeded, yet the delete succeeds.
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_ingredients"), 0);
    EXPECT_EQ(outbox("item_ingredient", id, "delete"), 1);

    // A line the business does not have is not found, and nothing is queued.
    run("INSERT INTO item_ingredients (id, business_id, item_id, ingredient_id, quantity) "
        "VALUES ('their-line', 'biz-2', 'theirs', 'theirs', 1)");
    // The three ids are a line of another business, one that was never used and the one just
    // deleted, so repeating a delete gives 404.
    for (const char* lid : {"their-line", "ghost", id.c_str()}) {
        auto gone = del(std::string("/items/burger/ingredients/") + lid);
        EXPECT_EQ(gone.status, 404u) << lid;
        EXPECT_EQ(gone.body, R"({"error":"Not found"})");
    }
    // One row in all: the delete has taken the place of the upsert queued when the line was
    // created, and the three failed deletes added nothing.
    EXPECT_EQ(outbox_of("item_ingredient"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_ingredients WHERE id = 'their-line'"), 1);
}

}  // namespace
}  // namespace plivon::recipes_test
