// Supplier prices on stock entry: who may see prices and totals (decided by
// the role as stored, not by the token), the items a supplier delivers with
// their cost, and the delivery total.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "areas/suppliers/supplier_fixture.hpp"

namespace plivon::suppliers_test {
namespace {

using nlohmann::json;

// Checks supplier prices at two depths: the first test calls the row folding and the entry builder
// directly, and the rest send HTTP requests against a seeded database. SupplierPrices adds one
// supplier with one priced item, and rights() turns two answers into a pair of flags for the role
// cases. The signed-in caller is shared state: as() or as_clerk() decides who sends the requests
// that follow. Stored roles can change between two requests of the same caller, and the answers
// follow the stored role.
TEST(SupplierItemRows, TheOutletsOwnMappingWinsAndOrderIsKept) {
    const std::vector<suppliers::SupplierItemRow> rows = {
        {"milk", 12.5, "out-1"},      {"bread", std::nullopt, "out-1"}, {"milk", 11.0, std::nullopt},
        {"bread", 4.0, std::nullopt}, {"cake", 7.0, std::nullopt},      {"cake", 8.0, std::nullopt}};
    // Six rows fold into three, and the rows for one outlet stand ahead of those for every outlet.
    // Milk keeps 12.5 over 11.0, bread keeps its empty price over 4.0, and cake keeps 7.0 over
    // 8.0.
    const auto costs = suppliers::dedupe_supplier_item_rows(rows);
    ASSERT_EQ(costs.size(), 3u);
    EXPECT_EQ(costs[0].item_id, "milk");
    EXPECT_EQ(costs[0].cost_price, 12.5);
    EXPECT_EQ(costs[1].item_id, "bread");
    EXPECT_EQ(costs[1].cost_price, std::nullopt);  // the outlet's row, even without a price
    EXPECT_EQ(costs[2].cost_price, 7.0);           // the first of two of a kind

    // The hidden marker appears only when there is a price to hide. An item without a cost shows
    // null even to a caller without the right, so a reader can tell "no price set" from "price not
    // shown".
    EXPECT_EQ(suppliers::supplier_item_entry({"a", 3.5}, false).dump(), R"({"item_id":"a","price_hidden":true})");
    EXPECT_EQ(suppliers::supplier_item_entry({"a", std::nullopt}, false).dump(),
              R"({"cost_price":null,"item_id":"a"})");
    EXPECT_EQ(suppliers::supplier_item_entry({"a", 3.5}, true).dump(), R"({"cost_price":3.5,"item_id":"a"})");
}

class SupplierPrices : public SupplierFixture {
protected:
    void SetUp() override {
        SupplierFixture::SetUp();
        supplier("sup-1");
        // This row must have a price: an unpriced row never carries price_hidden, and rights()
        // would then report prices as visible to everybody.
        mapping("bread", "sup-1", std::nullopt, 40);
    }

    // (sees prices, sees totals) as the route answers them.
    std::pair<bool, bool> rights() {
        // Both flags are read from the absence of a marker, prices from the first listed item and
        // totals from a one-line delivery. They mean something only when both answers are 200,
        // hence the status checks before the parsing.
        auto items = get("/inventory/supplier-items?supplier_id=sup-1");
        EXPECT_EQ(items.status, 200u) << items.body;
        auto sum = total(R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1}]})");
        EXPECT_EQ(sum.status, 200u) << sum.body;
        return {!items.json()[0].contains("price_hidden"), !sum.json().contains("total_hidden")};
    }
};

TEST_F(SupplierPrices, TheStoredRoleDecidesWhoSeesPrices) {
    run("INSERT INTO users (id, email, password) VALUES ('user-boss', 'boss@example.com', 'x')");
    // Every case sends suppliers:view_prices in its token, so a false flag can only come from what
    // the database holds about the caller.
    const std::vector<std::string> token_rights = {"stock:manage", "stock:view", "suppliers:view_prices"};
    struct Case {
        const char* what;
        std::optional<std::string> slug;  // none: the staff member has no role
        std::optional<std::string> permissions;
        bool prices;
        bool totals;
        std::string sub = "";  // empty: a staff member made for the case
        std::string token_role = "clerk";
        // When true, staff_members.role_id holds the role's slug in place of its id, and the role
        // must still be found.
        bool role_by_slug = false;
    } cases[] = {
        {"total only", "clerk", R"(["stock:manage","suppliers:view_delivery_total"])", false, true},
        {"prices", "clerk", R"(["suppliers:view_prices"])", true, true},
        {"empty list, whatever the token says", "clerk", "[]", false, false},
        {"no list: the manager template", "manager", std::nullopt, false, false},
        {"admin with a broken list", "admin", "not json", true, true},
        {"owner with another list", "owner", R"(["stock:view"])", true, true},
        {"a non-text entry", "clerk", R"(["suppliers:view_prices", 5])", false, false},
        {"an object", "clerk", R"({"suppliers:view_prices":true})", false, false},
        {"a lone text", "clerk", R"("suppliers:view_prices")", false, false},
        {"no role: the token", std::nullopt, std::nullopt, true, true},
        {"role found by its slug", "storeman", R"(["suppliers:view_prices"])", true, true, "", "clerk", true},
        {"nobody we know, owner token", std::nullopt, std::nullopt, false, false, "ghost", "owner"},
        {"an owner account", std::nullopt, std::nullopt, true, true, "user-boss", "owner"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        std::string sub = c.sub;
        if (sub.empty()) {
            // The running number keeps staff ids, role ids and staff codes distinct, because rows
            // of earlier cases stay in the database.
            sub = "st-case-" + std::to_string(n);
            const std::string role_id = "r-case-" + std::to_string(n);
            const std::string slug = c.slug.value_or("");
            if (c.slug) role(role_id, slug + "-" + std::to_string(n), c.permissions);
            // The admin and owner cases need the slug itself.
            if (c.slug) run("UPDATE roles SET slug = ? WHERE id = ?", slug, role_id);
            std::optional<std::string> ref;
            // Without a slug the reference stays empty and NULL is stored, which is the one staff
            // case where the token's own rights count.
            if (c.slug) ref = c.role_by_slug ? slug : role_id;
            run("INSERT INTO staff_members (id, business_id, name, staff_code, role_id) VALUES (?, 'biz-1', ?, ?, ?)",
                sub, c.what, "K" + std::to_string(n), ref);
        }
        as(c.token_role, token_rights, "biz-1", "out-1", sub);
        const auto [prices, totals] = rights();
        EXPECT_EQ(prices, c.prices) << c.what;
        EXPECT_EQ(totals, c.totals) << c.what;
        // Leave the slug-matched role out of the next cases.
        if (c.slug) run("UPDATE roles SET slug = slug || '-used' WHERE id = ?", "r-case-" + std::to_string(n));
    }
    // A deleted staff member's token gets no further than the token check.
    run("UPDATE staff_members SET deleted_at = '2025-03-01T00:00:00.000Z' WHERE id = 'st-case-2'");
    // This is the staff member of the "prices" case, who got 200 in the loop with the same token
    // contents, so the 401 comes from the deletion alone.
    as("clerk", token_rights, "biz-1", "out-1", "st-case-2");
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=sup-1").status, 401u);
}

TEST_F(SupplierPrices, TheSupplierItemsOfAnOutlet) {
    supplier("sup-off", "Asleep", false);
    supplier("sup-2");
    item("gone", "Gone", "pcs", false);
    run("UPDATE items SET deleted_at = '2025-03-01' WHERE id = 'gone'");
    // Milk and cake each have a row for out-1 and one for every outlet. Cake's own row has no
    // price and still hides the shared 40.
    mapping("milk", "sup-1", "out-1", 12.5);
    mapping("milk", "sup-1", std::nullopt, 11);
    mapping("cake", "sup-1", "out-1", std::nullopt);
    mapping("cake", "sup-1", std::nullopt, 40);
    mapping("gone", "sup-1", std::nullopt, 3);
    // For out-1 this row is ignored and bread shows the shared 40 from SetUp. For out-2 it is the
    // outlet's own row, so it comes first in the list with 99.
    mapping("bread", "sup-1", "out-2", 99);
    mapping("milk", "sup-2", std::nullopt, 5, true);
    mapping("bread", "sup-off", std::nullopt, 5);

    auto r = get("/inventory/supplier-items?supplier_id=sup-1");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The outlet's own rows first, the every-outlet rows after them.
    EXPECT_EQ(r.body, R"([{"cost_price":12.5,"item_id":"milk"},{"cost_price":null,"item_id":"cake"},)"
                      R"({"cost_price":40.0,"item_id":"bread"}])");
    // The outlet may be named; another outlet has its own rows.
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=sup-1&outlet_id=out-2").json()[0]["cost_price"], 99.0);
    // Three different reasons give the same empty list: the only mapping is deleted, the supplier
    // is inactive, or the supplier does not exist.
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=sup-2").body, "[]");
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=sup-off").body, "[]");
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=nobody").body, "[]");

    as_clerk();
    EXPECT_EQ(get("/inventory/supplier-items?supplier_id=sup-1").body,
              R"([{"item_id":"milk","price_hidden":true},{"cost_price":null,"item_id":"cake"},)"
              R"({"item_id":"bread","price_hidden":true}])");

    r = get("/inventory/supplier-items?outlet_id=out-1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    // The token names no outlet and the query gives none either, so there is nothing to choose the
    // rows by.
    as("clerk", {"stock:view"}, "biz-1", std::nullopt, "st-ravi");
    r = get("/inventory/supplier-items?supplier_id=sup-1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json()["error"], "OUTLET_REQUIRED");
}

TEST_F(SupplierPrices, TheDeliveryTotal) {
    const std::string two_lines = R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":2,"unit_cost":55},)"
                                  R"({"item_id":"cake","quantity":1}]})";
    auto r = total(two_lines);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Asha may see prices, so the sent cost is used: 2 x 55 = 110. Cake has neither a sent cost
    // nor a mapping and is counted as unpriced.
    EXPECT_EQ(r.body, R"({"total":110.0,"unpriced":1})");
    EXPECT_EQ(total(R"({"supplier_id":"sup-1","lines":[]})").body, R"({"total":0.0,"unpriced":0})");

    // Skipped lines, lines without a usable price, twice the same item, and
    // fractions summed in whole paise.
    r = total(R"({"supplier_id":"nobody","lines":[{"item_id":"a","quantity":0,"unit_cost":5},)"
              R"({"item_id":"a","quantity":-1,"unit_cost":5},{"item_id":"b","quantity":1,"unit_cost":-1},)"
              R"({"item_id":"c","quantity":3,"unit_cost":0},{"item_id":"d","quantity":1,"unit_cost":0.1},)"
              R"({"item_id":"d","quantity":1,"unit_cost":0.2}]})");
    // Only the two lines for d add money. As doubles 0.1 + 0.2 gives 0.30000000000000004, while 10
    // + 20 paise is 30 and prints as 0.3.
    EXPECT_EQ(r.body, R"({"total":0.3,"unpriced":1})");

    // Staff who may see totals but not prices: the supplier's costs replace
    // what the till sent.
    role("r-total", "counter", R"(["stock:manage","suppliers:view_delivery_total"])");
    run("UPDATE staff_members SET role_id = 'r-total' WHERE id = 'st-ravi'");
    as_clerk();
    // The sent 55 is ignored in favour of the mapped 40, so bread gives 2 x 40 = 80. Cake has no
    // mapping yet and stays unpriced.
    EXPECT_EQ(total(two_lines).body, R"({"total":80.0,"unpriced":1})");
    mapping("cake", "sup-1", "out-1", 10);
    // The new mapping prices the cake line: 80 + 1 x 10 = 90, with nothing left unpriced.
    EXPECT_EQ(total(two_lines).body, R"({"total":90.0,"unpriced":0})");

    // Neither right: the total is hidden, priced lines or not.
    run("UPDATE roles SET permissions = '[\"stock:manage\"]' WHERE id = 'r-total'");
    // Ravi has not signed in again since the role was changed, so the stored permissions are read
    // anew for this request.
    EXPECT_EQ(total(two_lines).body, R"({"total_hidden":true})");

    // A line must give its quantity, unlike unit_cost, which the cake line above leaves out.
    r = total(R"({"supplier_id":"sup-1","lines":[{"item_id":"bread"}]})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(r.body.find("missing field `quantity`"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace plivon::suppliers_test
