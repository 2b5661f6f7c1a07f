// Categories, item create/update/delete, barcode numbering: through HTTP,
// with their outbox rows and live events.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "catalogue_fixture.hpp"

namespace plivon::catalogue_test {
namespace {

class Categories : public CatalogueFixture {};

// A computed display order is one above the highest in the business, deleted rows included, and an
// empty table gives 0.
TEST_F(Categories, ComputedOrderCountsDeletedRowsAndStartsAtZero) {
    auto empty = get("/categories");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");

    const std::string first = make_category("Starters");
    EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", first), 0);
    // These take orders 1 to 4 after the 0 of Starters. The deleted row inserted next holds 7, so
    // Mains must get 8; counting live rows only would give 5.
    for (int i = 1; i <= 4; ++i) make_category("C" + std::to_string(i));
    run("INSERT INTO categories (id, business_id, name, display_order, deleted_at) "
        "VALUES ('gone', 'biz-1', 'Gone', 7, '2025-01-01')");
    auto next = post("/categories", R"({"name":"Mains"})");
    ASSERT_EQ(next.status, 201);
    const auto body = next.json();
    EXPECT_EQ(body["display_order"], 8);
    EXPECT_EQ(body["active"], true);
    // The stamp checked below has 19 characters, the length of a date and time to the second such
    // as "2025-01-01 09:00:00".
    EXPECT_TRUE(body["printer_group_id"].is_null());
    // The new row carries the column default's form in both stamps.
    EXPECT_EQ(body["created_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(outbox("category", body["id"].get<std::string>(), "upsert"), 1);

    // Key order of the record, deleted_at never shown.
    EXPECT_EQ(next.body.find("\"id\""), 1u);
    // The check before this one finds "id" at offset 1, straight after the opening brace, which
    // makes it the first key.
    EXPECT_EQ(next.body.find("deleted_at"), std::string::npos);

    // The list: live rows only, by display order.
    auto list = get("/categories").json();
    // Starters, C1 to C4 and Mains make six; the deleted row is left out.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.back()["name"], "Mains");
}

// A category's new order is its index in the ids sent, and an unknown id still uses up its index:
// z gets 0, "missing" takes 1, x gets 2 and y gets 3. Categories not named in the list keep their
// order.
TEST_F(Categories, ReorderPositionsIdsAndSkipsUnknownOnesInTheOutbox) {
    const std::string x = make_category("X", R"(,"display_order":9)");
    const std::string y = make_category("Y", R"(,"display_order":9)");
    const std::string z = make_category("Z", R"(,"display_order":9)");
    const std::string other = make_category("Other", R"(,"display_order":5)");
    // Creating the four categories queued rows of its own; they are cleared so that the counts
    // below come from the reorder alone.
    run("DELETE FROM pending_sync");

    // Both methods reach the same route. The outbox is not cleared between the rounds and still
    // holds 3 after the second, so queuing the same categories again adds no rows.
    for (const char* method : {"PUT", "POST"}) {
        auto r = http().request(method, "/api/v1/categories/reorder",
                                fmt::format(R"({{"ids":["{}","missing","{}","{}"]}})", z, x, y),
                                {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 204) << method << r.body;
        EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", z), 0);
        EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", x), 2);
        EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", y), 3);
        EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", other), 5);
        EXPECT_EQ(outbox("category", "missing", "upsert"), 0);
        EXPECT_EQ(outbox_of("category"), 3);
    }
    auto list = get("/categories").json();
    EXPECT_EQ(list[0]["id"], z);

    // An id of another business is not moved.
    as("owner", {}, "biz-2");
    // The answer is still 204, since ids that match nothing are skipped. Had the row moved, x
    // would now be at 0 instead of 2.
    auto r = put("/categories/reorder", R"({"ids":[")" + x + R"("]})");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(*scalar<std::int64_t>("SELECT display_order FROM categories WHERE id = ?", x), 2);
}

TEST_F(Categories, UpdateDeleteAndNotFound) {
    const std::string id = make_category("Drinks", R"(,"printer_group_id":"pg-1")");
    run("DELETE FROM pending_sync");

    // An empty object is a valid update: it changes none of the given fields but still queues the
    // category.
    auto same = put("/categories/" + id, "{}");
    ASSERT_EQ(same.status, 200);
    EXPECT_EQ(same.json()["printer_group_id"], "pg-1");
    EXPECT_EQ(outbox("category", id, "upsert"), 1);

    // A null is read like an absent field here, so printer_group_id keeps "pg-1"; false is a real
    // value and is stored.
    auto changed = put("/categories/" + id, R"({"name":"Bar","active":false,"printer_group_id":null})");
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(changed.json()["name"], "Bar");
    EXPECT_EQ(changed.json()["active"], false);
    EXPECT_EQ(changed.json()["printer_group_id"], "pg-1");
    // An update writes another stamp form than a create: 24 characters with a T and a closing Z,
    // as in "2025-03-01T09:00:00.000Z", against 19 characters for a new row.
    const std::string stamp = changed.json()["updated_at"];
    EXPECT_EQ(stamp.size(), 24u);
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp.back(), 'Z');

    // Unknown ids and ids of another business: 404, nothing queued.
    run("DELETE FROM pending_sync");
    // The second round uses an id that exists but asks as biz-2, and must get the same answer as
    // an unknown id. The user stays switched after the loop, so the test signs in again as the
    // first owner before deleting.
    for (const std::string& target : {std::string("nope"), id}) {
        if (target == id) as("owner", {}, "biz-2");
        auto upd = put("/categories/" + target, R"({"name":"Hijack"})");
        EXPECT_EQ(upd.status, 404) << upd.body;
        EXPECT_EQ(error_of(upd), "Category not found");
        auto del = this->del("/categories/" + target);
        EXPECT_EQ(del.status, 404);
        EXPECT_EQ(error_of(del), "Category not found");
    }
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(*scalar("SELECT name FROM categories WHERE id = ?", id), "Bar");

    as("owner");
    // The delete is soft: the row remains, so a second delete finds it and also answers 204, where
    // an unknown id gets 404. The outbox was emptied above, so the single row counted at the end
    // stands for both deletes, sent as an upsert.
    EXPECT_EQ(this->del("/categories/" + id).status, 204);
    EXPECT_EQ(this->del("/categories/" + id).status, 204);
    EXPECT_EQ(get("/categories/" + id).status, 404);
    EXPECT_EQ(outbox("category", id, "upsert"), 1);
}

TEST_F(Categories, BadBodiesAreRefusedAndWriteNothing) {
    struct Case {
        const char* body;
        int status;
        const char* contains;
    };
    // JSON that parses but does not fit the request gets 422; text that does not parse gets 400.
    // 2147483648 is one more than a signed 32-bit order can hold. An array body is read by
    // position, so the one given here is too short.
    const Case cases[] = {
        {R"({"display_order":1})", 422, "missing field `name`"},
        {R"({"name":"A","name":"B"})", 422, "duplicate field `name`"},
        {R"({"name":"A","display_order":2147483648})", 422, "display_order"},
        {R"({"name":"A","display_order":1.5})", 422, "display_order"},
        {R"({"name":5})", 422, "name"},
        {R"(["A"])", 422, "struct CreateCategoryRequest with 4 elements"},
        {R"({"name":)", 400, "Failed to parse the request body as JSON"},
    };
    for (const Case& c : cases) {
        auto r = post("/categories", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
    // Unknown keys are ignored; 2147483647 is the largest order.
    auto ok = post("/categories", R"({"name":"A","display_order":2147483647,"business_id":"biz-2"})");
    ASSERT_EQ(ok.status, 201);
    // The business comes from the signed-in user; the business_id in the body is one of the
    // ignored keys.
    EXPECT_EQ(ok.json()["business_id"], "biz-1");
    // The next computed order cannot pass the 32-bit range.
    auto next = post("/categories", R"({"name":"B"})");
    ASSERT_EQ(next.status, 201) << next.body;
    // One above the largest order would overflow, so the computed value stops at the limit and
    // both categories share it.
    EXPECT_EQ(next.json()["display_order"], 2147483647);
    // Only the two accepted posts left rows, so the refused bodies stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 2);
}

class Items : public CatalogueFixture {};

TEST_F(Items, CreateFillsDefaultsQueuesAndAnnounces) {
    // Subscribed before the post, because a receiver sees only what is published after it
    // subscribes.
    auto events = subscribe();
    auto r = post("/items", R"({"name":"Tea","base_price":120,"extra":1})");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto item = r.json();
    const std::string id = item["id"];
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(item["tax_category"], "Food");
    EXPECT_EQ(item["unit"], "pcs");
    EXPECT_EQ(item["tax_inclusive"], true);
    EXPECT_EQ(item["is_vegetarian"], true);
    EXPECT_EQ(item["is_bestseller"], false);
    // allow_oversell has three states, so leaving it out gives null, while the plain flags above
    // fall back to true or false.
    EXPECT_TRUE(item["allow_oversell"].is_null());
    EXPECT_TRUE(item["mrp"].is_null());
    EXPECT_TRUE(item["display_order"].is_null());
    EXPECT_EQ(item["in_stock"], true);
    EXPECT_EQ(item["in_stock_today"], true);
    // These keys are left out of the reply altogether, unlike mrp, which is present as null.
    for (const char* absent : {"stock_reason", "quantity", "held", "available", "variants", "addons"}) {
        EXPECT_FALSE(item.contains(absent)) << absent;
    }
    // Floats keep a fraction: 120 is written 120.0, 0 as 0.0.
    EXPECT_NE(r.body.find("\"base_price\":120.0"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"tax_rate\":0.0"), std::string::npos);
    // Reads the stored row directly. The expression is 1 only if all three comparisons hold; a
    // NULL column would not pass.
    EXPECT_EQ(*scalar<std::int64_t>(
                  "SELECT increment = 1 AND cost_price = 0 AND count_at_close = 0 FROM items WHERE id = ?", id),
              1);
    EXPECT_EQ(outbox("item", id, "upsert"), 1);
    EXPECT_EQ(entity_changes(events), 1);

    // An empty category is none; null and absent optional fields take defaults.
    auto nulls = post(
        "/items",
        R"({"name":"X","base_price":1,"category_id":"","tax_inclusive":null,"allow_oversell":false,"unit":""})");
    ASSERT_EQ(nulls.status, 201);
    EXPECT_TRUE(nulls.json()["category_id"].is_null());
    EXPECT_EQ(nulls.json()["tax_inclusive"], true);
    EXPECT_EQ(nulls.json()["allow_oversell"], false);
    // An empty unit is kept as given and does not become "pcs", whereas an empty category_id turns
    // into null.
    EXPECT_EQ(nulls.json()["unit"], "");
}

TEST_F(Items, RefusalsWriteNothing) {
    // Made as biz-2, then switched back, so that the refusals below run as biz-1. This create
    // queues a row and publishes an event itself, which is why the outbox is cleared and the
    // subscription opened only afterwards.
    const std::string other_category = [&] {
        as("owner", {}, "biz-2");
        std::string id = make_category("Theirs");
        as("owner");
        return id;
    }();
    run("DELETE FROM pending_sync");
    auto events = subscribe();
    EXPECT_EQ(post("/items", R"({"base_price":1})").status, 422);
    EXPECT_EQ(post("/items", R"({"name":"A"})").status, 422);
    EXPECT_EQ(post("/items", R"({"name":"A","base_price":"1"})").status, 422);
    // One below the smallest signed 32-bit value.
    EXPECT_EQ(post("/items", R"({"name":"A","base_price":1,"display_order":-2147483649})").status, 422);
    // A price beyond the range of a double is not stored as infinity.
    const unsigned huge = post("/items", R"({"name":"A","base_price":1e400})").status;
    // Either status will do, as the number may be refused while the text is parsed or when it is
    // read into the field.
    EXPECT_TRUE(huge == 400u || huge == 422u) << huge;
    // A category of another business gets the same reply as one that does not exist.
    auto foreign = post("/items", R"({"name":"A","base_price":1,"category_id":")" + other_category + "\"}");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(error_of(foreign), "Category not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(entity_changes(events), 0);
}

TEST_F(Items, AllowOversellReadsAsNullFalseTrue) {
    // The first text goes into the SQL as a literal, so NULL is a real NULL and not a string. Any
    // stored number other than 0 reads as true, as 7 shows.
    const std::pair<const char*, const char*> cases[] = {
        {"NULL", "null"}, {"0", "false"}, {"1", "true"}, {"7", "true"}};
    for (const auto& [stored, shown] : cases) {
        const std::string id = std::string("it-") + stored;
        run("INSERT INTO items (id, business_id, name, allow_oversell) VALUES (?, 'biz-1', 'X', " +
                std::string(stored) + ")",
            id);
        auto r = get("/items/" + id);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["allow_oversell"].dump(), shown) << stored;
    }
    // 2147483648 does not read as a 32-bit display order; 2147483647 does.
    run("UPDATE items SET display_order = 2147483647 WHERE id = 'it-0'");
    EXPECT_EQ(get("/items/it-0").status, 200);
    run("UPDATE items SET display_order = 2147483648 WHERE id = 'it-0'");
    // The column accepts the larger number, so the failure comes on reading: the request fails
    // instead of showing a truncated order.
    EXPECT_EQ(get("/items/it-0").status, 500);
}

// For most fields null means "leave as is": the null description keeps "d". Two cases differ: a
// null allow_oversell clears the stored value, and an empty category_id takes the item out of its
// category.
TEST_F(Items, UpdateSetsOnlyGivenFields) {
    const std::string cat = make_category("Hot");
    const std::string id = make_item("Coffee", 50,
                                     R"(,"category_id":")" + cat + R"(","description":"d","allow_oversell":true)");
    run("DELETE FROM pending_sync");
    auto events = subscribe();

    auto r = put("/items/" + id, R"({"active":false,"description":null})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto item = r.json();
    EXPECT_EQ(item["active"], false);
    EXPECT_EQ(item["description"], "d");
    EXPECT_EQ(item["category_id"], cat);
    EXPECT_EQ(item["allow_oversell"], true);
    // Item stamps have a space at index 10 and no Z, unlike those of an updated category.
    const std::string stamp = item["updated_at"];
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp.find('Z'), std::string::npos);
    EXPECT_EQ(outbox("item", id, "upsert"), 1);
    EXPECT_EQ(entity_changes(events), 1);

    // allow_oversell: absent leaves, null clears, in both body forms.
    EXPECT_EQ(put("/items/" + id, R"({"name":"Coffee"})").json()["allow_oversell"], true);
    EXPECT_TRUE(put("/items/" + id, R"({"allow_oversell":null})").json()["allow_oversell"].is_null());
    EXPECT_EQ(put("/items/" + id, R"({"allow_oversell":false})").json()["allow_oversell"], false);
    // Builds an array of 24 nulls, the positional form of the update body. It clears
    // allow_oversell, which was just set to false, and leaves the name alone.
    std::string array = "[";
    for (int i = 0; i < 24; ++i) array += i == 0 ? "null" : ",null";
    array += "]";
    auto by_array = put("/items/" + id, array);
    ASSERT_EQ(by_array.status, 200) << by_array.body;
    EXPECT_TRUE(by_array.json()["allow_oversell"].is_null());
    EXPECT_EQ(by_array.json()["name"], "Coffee");

    // An empty category text leaves the category.
    EXPECT_TRUE(put("/items/" + id, R"({"category_id":""})").json()["category_id"].is_null());

    // Unknown ids and another business's item: 404, nothing queued or announced.
    run("DELETE FROM pending_sync");
    // The count is thrown away on purpose: this drains the events of the updates above, so that
    // the zero expected later covers the refused requests alone.
    entity_changes(events);
    EXPECT_EQ(error_of(put("/items/nope", R"({"name":"x"})")), "Item not found");
    as("owner", {}, "biz-2");
    EXPECT_EQ(put("/items/" + id, R"({"name":"x"})").status, 404);
    EXPECT_EQ(del("/items/" + id).status, 404);
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(entity_changes(events), 0);
    EXPECT_EQ(*scalar("SELECT name FROM items WHERE id = ?", id), "Coffee");
}

// Deleting hides the item from the list and from reads by id, but its row and its variant's row
// stay in the database.
TEST_F(Items, DeleteIsSoftAndKeepsOptions) {
    const std::string id = make_item("Soup");
    make_variant(id, "Bowl");
    // Subscribed after the item and variant are made, so the one event counted belongs to the
    // delete.
    auto events = subscribe();
    EXPECT_EQ(del("/items/" + id).status, 204);
    EXPECT_EQ(entity_changes(events), 1);
    EXPECT_EQ(error_of(get("/items/" + id)), "Item not found");
    EXPECT_EQ(get("/items").body, "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_variants"), 1);
    // Creating the item had already queued an upsert, so the outbox still holds a single row for
    // it after the delete.
    EXPECT_EQ(outbox("item", id, "upsert"), 1);
    // A second delete still finds the row and moves its deletion time.
    EXPECT_EQ(del("/items/" + id).status, 204);
    // A deleted item can still be updated (and is answered with).
    EXPECT_EQ(put("/items/" + id, R"({"name":"Broth"})").status, 200);
}

// Both routes draw on one counter: the first gives P000001 and the second P000002. Each business
// has its own, so biz-2 starts at 1 again.
TEST_F(Items, BarcodesCountPerBusinessAcrossBothRoutes) {
    EXPECT_EQ(get("/items/barcode/generate").json()["barcode"], "P000001");
    EXPECT_EQ(http().request("POST", "/api/v1/items/generate-barcode").json()["barcode"], "P000002");
    as("owner", {}, "biz-2");
    EXPECT_EQ(get("/items/barcode/generate").json()["barcode"], "P000001");
    as("owner");
    // The stored number is the last one given out, so 999998 makes the next code P999999.
    run("UPDATE barcode_sequences SET next_value = 999998 WHERE business_id = 'biz-1'");
    EXPECT_EQ(get("/items/barcode/generate").json()["barcode"], "P999999");
    // Six digits is a minimum width, not a limit: past 999999 the code grows by a digit instead of
    // wrapping or failing.
    EXPECT_EQ(get("/items/barcode/generate").json()["barcode"], "P1000000");
    // Numbering does not queue the sequence for sync, even after five codes.
    EXPECT_EQ(outbox_of("barcode_sequence"), 0);
    // A cashier with menu:view may number barcodes on both routes.
    as("cashier", {"menu:view"});
    EXPECT_EQ(http().request("POST", "/api/v1/items/generate-barcode").status, 200);
    // Without menu:view the same role is refused, so the permission decides, not being a cashier.
    as("cashier", {"orders:create"});
    EXPECT_EQ(get("/items/barcode/generate").status, 403);
}

}  // namespace
}  // namespace plivon::catalogue_test
