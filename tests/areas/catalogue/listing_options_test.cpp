// The menu list and lookup (filters, sorting, paging, outlet overrides and
// stock), variants, add-ons, modifiers and per-outlet overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalogue_fixture.hpp"

namespace plivon::catalogue_test {
namespace {

// Sends requests to the catalogue's item, variant, add-on, modifier and outlet routes, and checks
// the replies against the rows and outbox entries they leave behind. State is built through the
// routes where they can express it and by direct SQL where they cannot, such as stock levels,
// orders and NULL columns. The order of steps matters: a change of caller or a terminal pairing
// applies to the requests that follow it. Tests that count queued work empty pending_sync first,
// so that the count covers just the calls after that point.
class Listing : public CatalogueFixture {
protected:
    // Keeps the order of the reply, so comparing the result with an expected vector checks sorting
    // as well as membership.
    std::vector<std::string> names(const nlohmann::json& list) {
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item["name"]);
        return out;
    }
    // Takes both shapes of the listing: a plain array, or the paged object that holds its items
    // under "data". A status other than 200 is recorded, but the body is still parsed afterwards.
    std::vector<std::string> list_names(const std::string& query) {
        auto r = get("/items" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        auto j = r.json();
        return names(j.is_object() ? j["data"] : j);
    }
};

TEST_F(Listing, FiltersSortingAndPaging) {
    const std::string cat = make_category("Hot");
    // The third argument is a JSON fragment spliced into the item's body, so it starts with a
    // comma; the closing quote of the category id is added after the concatenation.
    make_item("Masala Tea", 20, R"(,"display_order":2,"category_id":")" + cat + "\"");
    // The name lacks "tea" but the code has it, so ?search=TEA finds this item through item_code.
    // The lower-case name also shows that sorting by name puts upper-case letters first.
    make_item("coffee", 30, R"(,"display_order":1,"item_code":"tea-01")");
    make_item("Bun", 10);  // no display order: first in ascending order
    make_item("Flour", 5, R"(,"is_raw_material":true)");
    // Deleted before the listings run, so its name must be missing from every expected list below.
    const std::string gone = make_item("Gone", 1);
    ASSERT_EQ(del("/items/" + gone).status, 204);

    using V = std::vector<std::string>;
    // Without a known sort_by the order is display_order, then name: Bun and Flour have none and
    // lead, coffee is 1, Masala Tea is 2. "NAME" is not recognised and falls back to that order.
    // An empty category_id or search filters nothing, and %25 arrives as a percent sign that
    // matches all three names. For paging, page=2&limit=2 skips two of three items and leaves
    // Masala Tea, while page 0 starts at the first item just as page 1 would.
    const std::pair<std::string, V> cases[] = {
        {"", V{"Bun", "coffee", "Masala Tea"}},
        {"?include_raw=true", V{"Bun", "Flour", "coffee", "Masala Tea"}},
        {"?raw_only=true&include_raw=false", V{"Flour"}},
        {"?category_id=" + cat, V{"Masala Tea"}},
        {"?category_id=", V{"Bun", "coffee", "Masala Tea"}},
        {"?category_id=none", V{}},
        {"?search=TEA", V{"coffee", "Masala Tea"}},
        {"?search=%25", V{"Bun", "coffee", "Masala Tea"}},
        {"?search=", V{"Bun", "coffee", "Masala Tea"}},
        {"?sort_by=name", V{"Bun", "Masala Tea", "coffee"}},
        {"?sort_by=name_desc", V{"coffee", "Masala Tea", "Bun"}},
        {"?sort_by=display_order_desc", V{"Masala Tea", "coffee", "Bun"}},
        {"?sort_by=NAME", V{"Bun", "coffee", "Masala Tea"}},
        {"?limit=2", V{"Bun", "coffee"}},
        {"?page=2&limit=2", V{"Masala Tea"}},
        {"?page=0&limit=1", V{"Bun"}},
        {"?limit=0", V{}},
        {"?page=9", V{}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(list_names(query), expected) << query;

    // The paged object: sorted keys outside and inside the items.
    auto paged = get("/items?page=0&limit=10");
    ASSERT_EQ(paged.status, 200);
    // With position 0, rfind tests for a prefix: "data" must be the first key of the object and
    // "active" the first key of the item.
    EXPECT_EQ(paged.body.rfind("{\"data\":[{\"active\":", 0), 0u) << paged.body.substr(0, 60);
    const auto j = paged.json();
    // Page 0 is echoed as sent, although it is served as the first page.
    EXPECT_EQ(j["page"], 0);
    EXPECT_EQ(j["limit"], 10);
    // The total counts what the filters match before paging, so the raw material and the deleted
    // item are left out.
    EXPECT_EQ(j["total"], 3);
    // Giving just a page still selects the paged form, with a limit of 20.
    EXPECT_EQ(get("/items?page=2").json()["limit"], 20);
    EXPECT_EQ(get("/items?limit=0").json()["total"], 3);

    // The plain array keeps the record's key order.
    EXPECT_EQ(get("/items").body.rfind("[{\"id\":", 0), 0u);

    // In turn: a word that is not a boolean, a negative page, a repeated key, and 2^32, one more
    // than an unsigned 32-bit number can hold.
    for (const char* bad : {"?include_raw=yes", "?page=-1", "?limit=1&limit=2", "?page=4294967296"}) {
        auto r = get(std::string("/items") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
    }
}

TEST_F(Listing, OutletOverridesStockAndOptions) {
    const std::string tea = make_item("Tea", 20);
    const std::string cake = make_item("Cake", 50);
    const std::string vada = make_item("Vada", 15);
    make_variant(tea, "Large", R"(,"price_modifier":10)");
    ASSERT_EQ(post("/items/" + tea + "/addons", R"({"name":"Sugar","price":2})").status, 200);
    // Overrides Tea for out-1, the outlet of the default caller; the item's own flag and its price
    // of 20 stay as they were.
    ASSERT_EQ(put("/items/" + tea + "/outlets/out-1", R"({"is_active":false,"price_override":25})").status, 204);

    // Cake: 5 counted, 2 held by an open order, 1 by a live held order.
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l1', 'biz-1', 'out-1', ?, 5, '2025-03-01T08:00:00Z')",
        cake);
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity) "
        "VALUES ('oi1', 'biz-1', 'o1', ?, 'Cake', 2)",
        cake);
    // A negative line must not release stock. Held comes to 2 + 1 = 3 below; adding the -4 would
    // have made it -1.
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity) "
        "VALUES ('oi2', 'biz-1', 'o1', ?, 'Cake', -4)",
        cake);
    // keeps_stock_until decides whether the hold still counts; its quantities sit in
    // held_order_items, not in the cart, which is empty here.
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h1', 'biz-1', 'out-1', 'A', '[]', '2025-03-01T09:00:00.000Z', '2025-03-01T09:30:00.000Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', ?, 1)", cake);
    // Vada: marked finished by hand today although the shelf has 10.
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l2', 'biz-1', 'out-1', ?, 10, '2025-03-01T08:00:00Z')",
        vada);
    // A NULL outlet makes the mark apply to the whole business. It still holds although its date
    // is nine days before the 2025-03-01 of the order above.
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s1', 'biz-1', NULL, ?, '2025-02-20', 0)",
        vada);

    // Sorting by name fixes the positions used from here on: Cake is 0, Tea is 1 and Vada is 2.
    auto list = get("/items?sort_by=name").json();
    ASSERT_EQ(list.size(), 3u);
    const auto& c = list[0];
    EXPECT_EQ(c["name"], "Cake");
    EXPECT_EQ(c["quantity"], 5.0);
    EXPECT_EQ(c["held"], 3.0);
    // 5 counted less 3 held leaves 2, so the item is sellable and carries no stock_reason.
    EXPECT_EQ(c["available"], 2.0);
    EXPECT_EQ(c["in_stock"], true);
    EXPECT_FALSE(c.contains("stock_reason"));
    const auto& t = list[1];
    EXPECT_EQ(t["active"], false);
    EXPECT_EQ(t["base_price"], 25.0);
    // Tea has no inventory level, so the stock figures are left out instead of being sent as zero.
    EXPECT_FALSE(t.contains("quantity"));
    EXPECT_FALSE(t.contains("held"));
    ASSERT_EQ(t["variants"].size(), 1u);
    EXPECT_EQ(t["variants"][0]["price_modifier"], 10.0);
    ASSERT_EQ(t["addons"].size(), 1u);
    const auto& v = list[2];
    // The manual mark wins over the 10 on the shelf.
    EXPECT_EQ(v["in_stock"], false);
    EXPECT_EQ(v["in_stock_today"], false);
    EXPECT_EQ(v["stock_reason"], "manual");
    // An item without variants gets an empty array, not a missing key.
    EXPECT_EQ(v["variants"], nlohmann::json::array());

    // Held stock drives a counted item to nothing left: not sellable...
    run("UPDATE inventory_levels SET current_quantity = 3 WHERE id = 'l1'");
    // 3 counted less 3 held is 0. The element is copied because the parsed reply is a temporary
    // that ends with this statement.
    auto short_cake = get("/items?sort_by=name").json()[0];
    EXPECT_EQ(short_cake["in_stock"], false);
    EXPECT_EQ(short_cake["stock_reason"], "quantity");
    // ...unless the item may be oversold, which keeps the reason.
    ASSERT_EQ(put("/items/" + cake, R"({"allow_oversell":true})").status, 200);
    auto oversold = get("/items?sort_by=name").json()[0];
    EXPECT_EQ(oversold["in_stock"], true);
    EXPECT_EQ(oversold["stock_reason"], "quantity");

    // The single item: the outlet's flag and price, no stock figures.
    auto one = get("/items/" + tea).json();
    EXPECT_EQ(one["base_price"], 25.0);
    EXPECT_EQ(one["in_stock"], true);
    EXPECT_EQ(one["variants"].size(), 1u);
    auto other = get("/items/" + vada).json();
    // The list reports Vada as finished, but the single lookup does not apply the manual mark and
    // says in stock.
    EXPECT_EQ(other["in_stock"], true);
    EXPECT_FALSE(other.contains("stock_reason"));

    // A token without an outlet sees the business-wide flag and price and
    // no counted quantities.
    as({.outlet = std::nullopt, .sub = "u"});
    auto plain = get("/items?sort_by=name").json();
    EXPECT_EQ(plain[1]["active"], true);
    EXPECT_EQ(plain[1]["base_price"], 20.0);
    EXPECT_FALSE(plain[0].contains("quantity"));
    EXPECT_EQ(plain[2]["stock_reason"], "manual");  // business-wide statement
}

class Options : public CatalogueFixture {};

TEST_F(Options, VariantsCreateUpdateDefaultAndDelete) {
    const std::string tea = make_item("Tea");
    const std::string cake = make_item("Cake");
    // Creating a variant with is_default leaves its siblings' flags alone, so Small and Large are
    // both defaults of Tea until the /default route picks one.
    const std::string small = make_variant(tea, "Small", R"(,"is_default":true)");
    const std::string large = make_variant(tea, "Large", R"(,"is_default":true,"price_modifier":-5)");
    const std::string slice = make_variant(cake, "Slice", R"(,"is_default":true)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants WHERE is_default = 1"), 3);  // several defaults allowed

    auto listed = get("/items/" + tea + "/variants").json();
    ASSERT_EQ(listed.size(), 2u);
    // Large comes second although its name sorts before Small, so this list is not ordered by
    // name.
    EXPECT_EQ(listed[1]["price_modifier"], -5.0);

    // Drops the entries queued by the creations, so that the counts below see the /default call
    // alone.
    run("DELETE FROM pending_sync");
    auto made = put("/items/" + tea + "/variants/" + large + "/default", "");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["is_default"], true);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT is_default FROM item_variants WHERE id = ?", small), 0);
    // Small lost its flag in the same call, yet just the chosen variant is queued.
    EXPECT_EQ(pending_rows(), 1);
    EXPECT_EQ(outbox("item_variant", large, "upsert"), 1);

    // Another item's variant and an unknown id: 404 with no body, no flag
    // touched, nothing queued.
    run("DELETE FROM pending_sync");
    // slice exists but belongs to Cake, so the route must check the variant against the item in
    // the path, not merely find it.
    for (const std::string& vid : {slice, std::string("nope")}) {
        auto r = put(fmt::format("/items/{}/variants/{}/default", tea, vid), "");
        EXPECT_EQ(r.status, 404) << vid;
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(*scalar<std::int64_t>("SELECT is_default FROM item_variants WHERE id = ?", large), 1);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT is_default FROM item_variants WHERE id = ?", slice), 1);
    EXPECT_EQ(pending_rows(), 0);

    // Update writes all four values: a name alone resets the others.
    auto upd = put("/items/" + tea + "/variants/" + large, R"({"name":"L"})");
    ASSERT_EQ(upd.status, 200);
    EXPECT_EQ(upd.json()["is_default"], false);
    EXPECT_EQ(upd.json()["price_modifier"], 0.0);
    EXPECT_EQ(upd.json()["active"], true);
    EXPECT_EQ(put("/items/" + tea + "/variants/nope", R"({"name":"L"})").status, 404);
    EXPECT_EQ(outbox("item_variant", "nope", "upsert"), 0);

    // The array form; too short is 422, too long is 400.
    auto arr = post("/items/" + tea + "/variants", R"(["Mug",20,null,null])");
    ASSERT_EQ(arr.status, 200);
    EXPECT_EQ(arr.json()["price_modifier"], 20.0);
    // The array has four positions, name and price modifier first. Nulls are accepted in the last
    // two, but leaving positions out is not, and a fifth element is refused as well.
    EXPECT_EQ(post("/items/" + tea + "/variants", R"(["Mug"])").status, 422);
    EXPECT_EQ(post("/items/" + tea + "/variants", R"(["Mug",1,true,false,5])").status, 400);

    // Deletion through both paths; an unknown id is not "deleted".
    EXPECT_EQ(del("/items/" + tea + "/variants/" + small).status, 204);
    EXPECT_EQ(outbox("item_variant", small, "delete"), 1);
    // This path names no item. The second call finds the row gone and answers 404.
    EXPECT_EQ(del("/items/variants/" + large).status, 204);
    EXPECT_EQ(del("/items/variants/" + large).status, 404);
    EXPECT_EQ(get("/items/variants/" + large).status, 404);
}

TEST_F(Options, AnotherBusinessesItemsAndOptionsAreOutOfReach) {
    const std::string tea = make_item("Tea");
    const std::string v = make_variant(tea, "Small");
    auto addon = post("/items/" + tea + "/addons", R"({"name":"Milk"})");
    ASSERT_EQ(addon.status, 200);
    const std::string a = addon.json()["id"];
    run("DELETE FROM pending_sync");

    // From here the caller belongs to biz-2, while the tea, its variant and its add-on stay with
    // biz-1.
    as("owner", {}, "biz-2");
    EXPECT_EQ(post("/items/" + tea + "/variants", R"({"name":"Mine"})").status, 404);
    EXPECT_EQ(post("/items/" + tea + "/addons", R"({"name":"Mine"})").status, 404);
    // An item that does not exist gets the same status as another business's item.
    EXPECT_EQ(post("/items/missing/addons", R"({"name":"Mine"})").status, 404);
    // Listing the variants of a foreign item gives an empty array, where the other calls here
    // answer 404.
    EXPECT_EQ(get("/items/" + tea + "/variants").body, "[]");
    EXPECT_EQ(get("/items/variants/" + v).status, 404);
    EXPECT_EQ(get("/items/addons/" + a).status, 404);
    EXPECT_EQ(put("/items/" + tea + "/addons/" + a, R"({"name":"x"})").status, 404);
    EXPECT_EQ(put("/items/" + tea + "/addons/" + a + "/default", "").status, 404);
    EXPECT_EQ(del("/items/addons/" + a).status, 404);
    EXPECT_EQ(get("/items/" + tea).status, 404);
    EXPECT_EQ(pending_rows(), 0);
    // These counts have no business filter, so they show both that nothing was added for biz-2 and
    // that the refused delete left biz-1's rows in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_addons"), 1);
}

TEST_F(Options, AddonsDefaultAndReset) {
    const std::string tea = make_item("Tea");
    auto first = post("/items/" + tea + "/addons", R"({"name":"Milk","price":30,"active":false,"is_default":true})");
    ASSERT_EQ(first.status, 200);
    const std::string milk = first.json()["id"];
    EXPECT_EQ(first.json()["active"], false);
    const std::string sugar = post("/items/" + tea + "/addons", R"({"name":"Sugar"})").json()["id"];
    ASSERT_EQ(put("/items/" + tea + "/addons/" + sugar + "/default", "").status, 200);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT is_default FROM item_addons WHERE id = ?", milk), 0);
    // Sending the name alone resets the rest: the price goes from 30 to 0 and active from false to
    // true.
    auto reset = put("/items/" + tea + "/addons/" + milk, R"({"name":"Milk"})").json();
    EXPECT_EQ(reset["price"], 0.0);
    EXPECT_EQ(reset["active"], true);
    // The creation and the later replacement of milk share one outbox row.
    EXPECT_EQ(outbox("item_addon", milk, "upsert"), 1);
}

TEST_F(Options, ModifiersListInOrderAndReplaceWhole) {
    auto created = post("/modifiers", R"({"name":"b","display_order":1,"active":false})");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.json()["active"], false);
    const std::string b = created.json()["id"];
    post("/modifiers", R"({"name":"a","display_order":1})");
    post("/modifiers", R"({"name":"z","display_order":0})");
    post("/modifiers", R"({"name":"B","display_order":1})");
    // Written by SQL to get NULLs into the row, which shows how the reader fills them in.
    run("INSERT INTO item_modifiers (id, business_id, name, display_order, active, created_at, updated_at) "
        "VALUES ('m-null', 'biz-1', 'n', NULL, NULL, NULL, NULL)");
    auto list = get("/modifiers").json();
    std::vector<std::string> order;
    for (const auto& m : list) order.push_back(m["name"]);
    // A NULL display_order sorts as 0, so "n" ties with "z" and goes first by name. Within 1 the
    // names compare by byte, which puts "B" ahead of "a" and "b".
    EXPECT_EQ(order, (std::vector<std::string>{"n", "z", "B", "a", "b"}));
    EXPECT_EQ(list[0]["display_order"], 0);
    EXPECT_EQ(list[0]["active"], false);
    EXPECT_EQ(list[0]["created_at"], "");

    // b was created with display_order 1 and inactive; the fields left out go back to 0 and true
    // instead of keeping their values.
    auto replaced = put("/modifiers/" + b, R"({"name":"bb"})").json();
    EXPECT_EQ(replaced["display_order"], 0);
    EXPECT_EQ(replaced["active"], true);
    EXPECT_EQ(post("/modifiers", "{}").status, 422);
    EXPECT_EQ(post("/modifiers", R"({"name":"x","display_order":1.5})").status, 422);
    EXPECT_EQ(put("/modifiers/nope", R"({"name":"x"})").status, 404);
    EXPECT_EQ(del("/modifiers/nope").status, 404);
    // The four are b, a, z and B. The row inserted by SQL and the refused requests queue nothing.
    EXPECT_EQ(outbox_of("item_modifier"), 4);  // one row per modifier; the replace of b took its row
    EXPECT_EQ(del("/modifiers/" + b).status, 204);
    EXPECT_EQ(outbox("item_modifier", b, "delete"), 1);
}

class Overrides : public CatalogueFixture {};

TEST_F(Overrides, ListPutDeleteAndThePairedTerminal) {
    // The item itself is inactive, to show that the outlet list reports the override's flag:
    // without an override is_active reads true and the price null.
    const std::string tea = make_item("Tea", 20, R"(,"active":false)");
    auto list = get("/items/" + tea + "/outlets").json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["outlet_name"], "Annex");
    EXPECT_EQ(list[0]["is_active"], true);
    EXPECT_TRUE(list[0]["price_override"].is_null());
    EXPECT_EQ(list[0]["item_id"], tea);

    // The array form is is_active, then price_override. The change shows at position 0, so Annex
    // is out-2.
    ASSERT_EQ(put("/items/" + tea + "/outlets/out-2", R"([false,120])").status, 204);
    // An override is queued under the item id and the outlet id joined by a colon.
    EXPECT_EQ(outbox("item_outlet", tea + ":out-2", "upsert"), 1);
    auto after = get("/items/" + tea + "/outlets").json();
    EXPECT_EQ(after[0]["is_active"], false);
    EXPECT_EQ(after[0]["price_override"], 120.0);
    // A put replaces the whole override: leaving out the price clears the 120 set before.
    ASSERT_EQ(put("/items/" + tea + "/outlets/out-2", R"({"is_active":true})").status, 204);
    EXPECT_TRUE(get("/items/" + tea + "/outlets").json()[0]["price_override"].is_null());

    run("DELETE FROM pending_sync");
    // is_active is required. The price may be left out of the object form, but the array form
    // needs both elements.
    EXPECT_EQ(put("/items/" + tea + "/outlets/out-2", R"({"price_override":1})").status, 422);
    EXPECT_EQ(put("/items/" + tea + "/outlets/out-2", R"([true])").status, 422);
    auto foreign = put("/items/" + tea + "/outlets/out-x", R"({"is_active":true})");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(error_of(foreign), "Outlet not found");
    EXPECT_EQ(error_of(put("/items/nope/outlets/out-2", R"({"is_active":true})")), "Item not found");
    EXPECT_EQ(del("/items/" + tea + "/outlets/out-1").status, 404);  // no override there
    EXPECT_EQ(pending_rows(), 0);

    // Bound to out-1: the list shows only it; another outlet is refused
    // before the item is even looked at.
    pair_to("out-1");
    auto bound = get("/items/" + tea + "/outlets").json();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0]["outlet_id"], "out-1");
    // The unknown item gets the same 403 as the real one, which proves that the outlet is checked
    // first.
    for (const std::string& item : {tea, std::string("nope")}) {
        for (const std::string& method : {std::string("PUT"), std::string("DELETE")}) {
            // Goes through the client directly because the method varies, so the path needs its
            // /api/v1 prefix written out.
            auto r = http().request(method, "/api/v1/items/" + item + "/outlets/out-2", R"({"is_active":true})",
                                    {{"Content-Type", "application/json"}});
            EXPECT_EQ(r.status, 403) << method;
            EXPECT_EQ(
                r.body,
                R"({"error":"OUTLET_NOT_THIS_TERMINAL","message":"This terminal can only change its own outlet's settings. Use the admin app for other outlets."})");
        }
    }
    // The id decodes to out-1 with a space on either side. It is not trimmed into a match and gets
    // 404, not the 403 of another outlet.
    EXPECT_EQ(put("/items/" + tea + "/outlets/%20out-1%20", R"({"is_active":true})").status, 404);
    ASSERT_EQ(put("/items/" + tea + "/outlets/out-1", R"({"is_active":true,"price_override":3})").status, 204);
    // Deleting works here because the put just before created the override; earlier the same
    // delete without one was a 404.
    EXPECT_EQ(del("/items/" + tea + "/outlets/out-1").status, 204);
    EXPECT_EQ(outbox("item_outlet", tea + ":out-1", "delete"), 1);
}

}  // namespace
}  // namespace plivon::catalogue_test
