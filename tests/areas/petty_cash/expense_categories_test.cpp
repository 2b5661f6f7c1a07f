// Expense categories: the defaults of a standalone till's first read, the
// name rules, order, soft delete, and the cloud-connected till that only
// mirrors the list.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "areas/petty_cash/petty_cash_fixture.hpp"

namespace plivon::petty_cash_test {
namespace {

using nlohmann::json;

// Starts as an owner on a standalone till, the one state in which this list can be written here.
// Reading the list has a side effect: the first read of a business without categories stores the
// defaults. A test that calls names() at its start therefore works on top of those two rows, while
// one that first inserts rows with category() never gets them. Tests change the mode, the caller
// and the pinned clock as they go, so their steps cannot be reordered.
class ExpenseCategories : public PettyCashFixture {
protected:
    void SetUp() override {
        PettyCashFixture::SetUp();
        as("owner");
        mode("local");
    }
    // Set in the running server's state, so it holds from the next request on; nullopt is a till
    // with no mode at all.
    void mode(std::optional<std::string> m) { server_->state()->set_app_mode(std::move(m)); }

    // The names of the list, in order.
    std::string names() {
        const auto r = get("/expense-categories");
        EXPECT_EQ(r.status, 200u) << r.body;
        std::string out;
        // Every name is followed by a bar, so an empty list gives an empty string.
        for (const json& c : r.json()) out += c["name"].get<std::string>() + "|";
        return out;
    }
    // Counts the whole table, deleted rows and other businesses included, unlike names().
    std::int64_t rows() { return count("SELECT COUNT(*) FROM expense_categories"); }
    test::HttpResponse create(const std::string& body) { return post("/expense-categories", body); }
};

TEST_F(ExpenseCategories, AStandaloneTillSeedsTwoDefaultsOnce) {
    const auto r = get("/expense-categories");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json list = r.json();
    ASSERT_EQ(list.size(), 2u);
    // The ids differ from run to run, so they are read from the answer and put into the expected
    // text; the rest is compared byte for byte, key order included.
    const std::string food = list[0]["id"], others = list[1]["id"];
    // The length of a UUID written with its hyphens.
    EXPECT_EQ(food.size(), 36u);
    EXPECT_EQ(r.body, R"([{"id":")" + food +
                          R"(","business_id":"biz-1","name":"Food & Tea","account_code":null,"display_order":1,)"
                          R"("created_at":"2025-03-14T10:00:00.000Z","updated_at":"2025-03-14T10:00:00.000Z",)"
                          R"("deleted_at":null},{"id":")" +
                          others +
                          R"(","business_id":"biz-1","name":"Others","account_code":null,"display_order":2,)"
                          R"("created_at":"2025-03-14T10:00:00.000Z","updated_at":"2025-03-14T10:00:00.000Z",)"
                          R"("deleted_at":null}])");
    // A second read finds the rows of the first and adds none.
    EXPECT_EQ(names(), "Food & Tea|Others|");
    EXPECT_EQ(rows(), 2);
    // Neither an outbox row nor an audit row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync") + count("SELECT COUNT(*) FROM audit_log"), 0);

    // Another business gets its own pair.
    as("owner", {}, "biz-2");
    EXPECT_EQ(names(), "Food & Tea|Others|");
    EXPECT_EQ(rows(), 4);

    // All deleted: the list stays empty; no defaults come back.
    as("owner");
    EXPECT_EQ(del("/expense-categories/" + food).status, 204u);
    EXPECT_EQ(del("/expense-categories/" + others).status, 204u);
    EXPECT_EQ(names(), "");
    // Deleting only marks the rows: the list is empty while all four, both businesses' pairs, are
    // still in the table.
    EXPECT_EQ(rows(), 4);
}

TEST_F(ExpenseCategories, OnlyTheExactModeLocalIsStandalone) {
    for (std::optional<std::string> m : {std::optional<std::string>("cloud"), std::optional<std::string>("Local"),
                                         std::optional<std::string>(" local"), std::optional<std::string>()}) {
        mode(m);
        EXPECT_EQ(names(), "") << m.value_or("<none>");
        // The read just above must not have stored the defaults. The table is shared by the four
        // modes, so a row added under one would also show under the next.
        EXPECT_EQ(rows(), 0);
        // Refused before any check of the body, however wrong it is.
        for (const auto& r : {create(R"({"name":"   ","account_code":"4100"})"),
                              put("/expense-categories/nope", R"({"name":""})"), del("/expense-categories/nope")}) {
            // The same 409 comes for a blank name and for an id that does not exist, so the mode
            // is looked at before the category is.
            EXPECT_EQ(r.status, 409u) << r.body;
            EXPECT_EQ(error_of(r),
                      "Expense categories are managed in the cloud admin; this till receives them on sync");
        }
        EXPECT_EQ(create("not json").status, 400u);  // the body reader comes first
    }
    // Pulled rows are listed as they are.
    category("c-1", "Pulled", 1);
    mode("cloud");
    // The pulled row stands alone: a connected till puts no defaults beside it.
    EXPECT_EQ(names(), "Pulled|");
}

TEST_F(ExpenseCategories, CreateChecksTheName) {
    // This read stores the defaults, which the duplicate case for others below relies on.
    EXPECT_EQ(names(), "Food & Tea|Others|");
    std::string hundred, hundred_and_one;
    // The letter takes two bytes in UTF-8, so a hundred of them are 200 bytes. The limit must
    // count characters, or this name would be refused.
    for (int i = 0; i < 100; ++i) hundred += "é";
    hundred_and_one = hundred + "é";
    // The cases run in order on one table. RENT clashes with the Rent stored by the first case,
    // and Milk is still free at the end because its first try, with an account code, was refused.
    struct Case {
        std::string body;
        unsigned status;
        std::string error;  // or the stored name
    } cases[] = {
        {R"({"name":"  Rent  "})", 201, "Rent"},
        {R"({"name":"\u00a0Gas\u3000"})", 201, "Gas"},  // Unicode spaces trimmed too
        {R"({"name":")" + hundred + R"("})", 201, hundred},
        {R"({"name":")" + hundred_and_one + R"("})", 400, "Name must be 1 to 100 characters"},
        {R"({"name":"   "})", 400, "Name must be 1 to 100 characters"},
        {R"({})", 400, "Name is required"},
        {R"({"name":null})", 400, "Name is required"},
        {R"({"name":"others"})", 409, "An expense category with this name already exists"},
        {R"({"name":" RENT"})", 409, "An expense category with this name already exists"},
        {R"({"name":"Milk","account_code":"4100"})", 400,
         "Ledger accounts are set in the cloud admin, not on a standalone till"},
        {R"({"name":"Milk","account_code":"  "})", 201, "Milk"},
    };
    for (const Case& c : cases) {
        // Taken afresh for each case, as the accepted ones add rows along the way.
        const std::int64_t before = rows();
        const auto r = create(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.status == 201) {
            EXPECT_EQ(r.json()["name"], c.error);
            // A blank account code counts as none and is stored as null, where 4100 is refused.
            EXPECT_TRUE(r.json()["account_code"].is_null());
            EXPECT_EQ(rows(), before + 1);
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.body;
            EXPECT_EQ(rows(), before) << c.body;
        }
    }
    // Names of other letters than A to Z differ in case: SQLite folds ASCII only.
    EXPECT_EQ(create(R"({"name":"ÉCOLE"})").status, 201u);
    EXPECT_EQ(create(R"({"name":"école"})").status, 201u);
    EXPECT_EQ(create(R"({"name":"École"})").status, 409u);  // as ÉCOLE but for C, O, L and E
}

TEST_F(ExpenseCategories, DisplayOrderAndListOrder) {
    EXPECT_EQ(names(), "Food & Tea|Others|");
    auto r = create(R"({"name":"Third"})");
    // With no order given, a category goes after the highest one in use: the defaults hold 1 and
    // 2, so this gets 3.
    EXPECT_EQ(r.json()["display_order"], 3);
    // An order that is sent is kept as it is. Zero does not count as missing, and negative numbers
    // are allowed.
    EXPECT_EQ(create(R"({"name":"Zero","display_order":0})").json()["display_order"], 0);
    EXPECT_EQ(create(R"({"name":"Minus","display_order":-5})").json()["display_order"], -5);
    EXPECT_EQ(names(), "Minus|Zero|Food & Tea|Others|Third|");

    // Ties in order go by name in any ASCII case.
    as("owner", {}, "biz-2");
    // Inserted before biz-2 has read its list, so its defaults are never stored and only these
    // three are listed.
    category("c-bar", "bar", 1, false, "biz-2");
    category("c-apple", "Apple", 1, false, "biz-2");
    category("c-zed", "zed", 0, false, "biz-2");
    // zed leads through its order of 0; the other two share 1 and go by name.
    EXPECT_EQ(names(), "zed|Apple|bar|");
    // A business with only deleted categories starts the order at 1 again.
    category("c-gone", "Gone", 7, true);
    as("owner", {}, "biz-1");
    for (const char* id : {"Third", "Zero", "Minus", "Food & Tea", "Others"}) {
        // Any text in deleted_at marks a row as deleted; it need not be a time.
        run("UPDATE expense_categories SET deleted_at = 'x' WHERE business_id = 'biz-1' AND name = ?", id);
    }
    // Gone is deleted and held order 7. If deleted rows counted, this would be 8.
    EXPECT_EQ(create(R"({"name":"Fresh"})").json()["display_order"], 1);
}

TEST_F(ExpenseCategories, UpdateAndDelete) {
    // Rows put in directly mean that the defaults are not stored in this test, so the final list
    // holds no Food & Tea.
    category("c-rent", "Rent", 1);
    category("c-gas", "Gas", 2);
    category("c-old", "Old", 3, true);
    category("c-theirs", "Theirs", 1, false, "biz-2");
    // Fixes the server's clock, so the times written can be compared exactly.
    pin("2025-03-14T11:00:00Z");

    // An empty body is a valid update: the fields keep their values and only updated_at moves.
    auto r = put("/expense-categories/c-rent", "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"id":"c-rent","business_id":"biz-1","name":"Rent","account_code":null,"display_order":1,)"
                      R"("created_at":"2025-01-01T00:00:00.000Z","updated_at":"2025-03-14T11:00:00.000Z",)"
                      R"("deleted_at":null})");

    // RENT matches Rent when case is ignored, but a category does not clash with itself. The name
    // is trimmed, and an empty account code is taken as none.
    r = put("/expense-categories/c-rent", R"({"name":" RENT ","display_order":9,"account_code":""})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["name"], "RENT");
    EXPECT_EQ(r.json()["display_order"], 9);

    // A deleted category, one of another business and an unknown id all get the same 404.
    struct Case {
        const char* id;
        const char* body;
        unsigned status;
        const char* error;
    } cases[] = {
        {"c-rent", R"({"name":"gas"})", 409, "An expense category with this name already exists"},
        {"c-rent", R"({"name":""})", 400, "Name must be 1 to 100 characters"},
        {"c-rent", R"({"account_code":"4100"})", 400,
         "Ledger accounts are set in the cloud admin, not on a standalone till"},
        {"c-old", R"({"name":"New"})", 404, "Expense category not found"},
        {"c-theirs", R"({"name":"New"})", 404, "Expense category not found"},
        {"nowhere", "{}", 404, "Expense category not found"},
    };
    for (const Case& c : cases) {
        r = put(std::string("/expense-categories/") + c.id, c.body);
        EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
        EXPECT_EQ(error_of(r), c.error) << c.id << " " << c.body;
    }
    // The clock has stood at 11:00 since the first update, so it is the name that would give away
    // a refused write.
    EXPECT_EQ(scalar("SELECT name || updated_at FROM expense_categories WHERE id = 'c-rent'"),
              "RENT2025-03-14T11:00:00.000Z");
    EXPECT_EQ(scalar("SELECT name FROM expense_categories WHERE id = 'c-old'"), "Old");
    EXPECT_EQ(scalar("SELECT name FROM expense_categories WHERE id = 'c-theirs'"), "Theirs");

    // The name of a deleted category is free again.
    EXPECT_EQ(create(R"({"name":"Old"})").status, 201u);

    // An hour on, so the times written by the delete differ from those of the updates.
    pin("2025-03-14T12:00:00Z");
    r = del("/expense-categories/c-gas");
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(scalar("SELECT deleted_at || ' ' || updated_at FROM expense_categories WHERE id = 'c-gas'"),
              "2025-03-14T12:00:00.000Z 2025-03-14T12:00:00.000Z");
    // c-gas was deleted just above, so deleting it again finds nothing.
    for (const char* id : {"c-gas", "c-theirs", "nowhere"}) {
        r = del(std::string("/expense-categories/") + id);
        EXPECT_EQ(r.status, 404u) << id;
        EXPECT_EQ(error_of(r), "Expense category not found") << id;
    }
    EXPECT_EQ(names(), "RENT|Old|");  // Old came after RENT's 9
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync") + count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(ExpenseCategories, WritingNeedsTheRight) {
    as("cashier", {"cash_shifts:operate"}, "biz-1", "out-1", "st-asha");
    // This is also the first read, so a caller without the right to manage categories still brings
    // the defaults in.
    EXPECT_EQ(names(), "Food & Tea|Others|");  // any signed-in caller reads
    EXPECT_EQ(create(R"({"name":"Rent"})").status, 403u);
    as("manager", {"expense_categories:manage"}, "biz-1", "out-1", "st-ravi");
    EXPECT_EQ(create(R"({"name":"Rent"})").status, 201u);
}

}  // namespace
}  // namespace plivon::petty_cash_test
