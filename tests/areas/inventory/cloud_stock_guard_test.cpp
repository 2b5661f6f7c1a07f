// Stock entered in the cloud: which outlet settings mean it, and the one
// refusal that every manual stock write gives at such an outlet, through the
// real server.

#include <cstdint>
#include <string>
#include <vector>

#include "inventory_fixture.hpp"

namespace plivon::inventory_test {
namespace {

// Posts stock writes to the running server for an outlet whose settings text each test replaces
// first, then checks the status, the exact refusal body and the rows left in the database. One
// test walks the write routes against a snapshot of the stock tables, one walks settings texts
// through a single adjustment route, and one names another outlet. The settings must be stored
// before the request, because they decide its answer. The body is compared byte for byte, so its
// key order counts too.
constexpr const char* kRefusal =
    R"({"code":"stock_entered_in_cloud","error":"Stock for this outlet is entered in the cloud",)"
    R"("message":"Stock for this outlet is entered in admin, not on the till. This till only sells."})";

class CloudStockGuard : public InventoryFixture {
protected:
    void SetUp() override {
        InventoryFixture::SetUp();
        seed().staff({.id = "staff-1", .name = "Asha", .code = "A1"});
        // The closing count and the stale-day count need a shift and an open day. With both
        // present, neither request can be turned down for lacking them.
        run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, opened_at, business_date) "
            "VALUES ('shift-1', 'biz-1', 'out-1', 'staff-1', '2025-03-13T08:00:00Z', '2025-03-13')");
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
            "VALUES ('sess-13', 'biz-1', 'out-1', '2025-03-13', 'open')");
        // The quantities sent by the first test (3, 7 and 4) differ from these levels, so a write
        // that got through would show in the snapshot.
        level("milk", 5);
        level("bread", 6);
    }
    // Binds the text as it is, without parsing, so a case can store an unclosed object or an empty
    // text.
    void settings_text(const std::string& text) { run("UPDATE outlets SET settings = ? WHERE id = 'out-1'", text); }
    // Folds movements, queued sync rows and both levels into one text, so a single comparison
    // notices a change in any of them.
    std::string stock_state() {
        return std::to_string(count("SELECT COUNT(*) FROM inventory_transactions")) + " movements, " +
               std::to_string(count("SELECT COUNT(*) FROM pending_sync")) + " queued, milk " +
               std::to_string(level_of("milk")) + ", bread " + std::to_string(level_of("bread"));
    }
};

TEST_F(CloudStockGuard, EveryManualStockWriteIsRefusedAndWritesNothing) {
    settings_text(R"({"stock_entry":"cloud","stock_entry_since":"2025-01-01"})");
    struct Write {
        const char* method;
        const char* path;
        const char* body;
    };
    // The levels write comes without and with outlet_id, which covers both the implied and the
    // named outlet.
    const std::vector<Write> writes{
        {"PUT", "/inventory/levels", R"({"item_id":"milk","current_quantity":3})"},
        {"PUT", "/inventory/levels", R"({"item_id":"milk","current_quantity":3,"outlet_id":"out-1"})"},
        {"POST", "/inventory/adjust", R"({"item_id":"milk","new_quantity":3})"},
        {"POST", "/inventory/adjust/bulk", R"({"updates":[{"item_id":"milk","new_quantity":7,"unit":"l"}]})"},
        {"POST", "/inventory/transactions",
         R"({"item_id":"milk","item_name":"Milk","unit":"l","quantity_change":1,"transaction_type":"wastage"})"},
        {"POST", "/inventory/eod-writeoff", R"({"outlet_id":"out-1"})"},
        {"POST", "/inventory/closing-count", R"({"shift_id":"shift-1","counts":[{"item_id":"milk","counted":3}]})"},
        {"POST", "/inventory/stale-day-count",
         R"({"business_date":"2025-03-13","lines":[{"item_id":"bread",)"
         R"("counted":4}]})"},
    };
    const std::string before = stock_state();
    for (const auto& w : writes) {
        auto r = http().request(w.method, std::string("/api/v1") + w.path, w.body,
                                {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 409u) << w.method << " " << w.path << ": " << r.body;
        // The status alone would prove little: with no closing_count_mode set, the closing count
        // also answers 409, under the code closing_count_off. The full body shows that the cloud
        // refusal comes first.
        EXPECT_EQ(r.body, kRefusal) << w.method << " " << w.path;
        // Compared inside the loop, so a failure names the route that wrote.
        EXPECT_EQ(stock_state(), before) << w.method << " " << w.path;
    }
    // Reading stays open, and the reorder level is not a stock write.
    EXPECT_EQ(get("/inventory/levels").status, 200u);
    EXPECT_EQ(patch("/inventory/levels/milk", R"({"min_quantity":2})").status, 200u);
}

TEST_F(CloudStockGuard, OnlyTheExactTextCloudMeansTheCloud) {
    struct Case {
        std::string settings;
        unsigned status;
    };
    // Case, stray spaces, other JSON types, nesting and unreadable text all fall back to the till
    // and are accepted, not answered with an error.
    const std::vector<Case> cases{
        {R"({"stock_entry":"cloud"})", 409},
        {R"({"stock_entry":"Cloud"})", 200},
        {R"({"stock_entry":"CLOUD"})", 200},
        {R"({"stock_entry":" cloud"})", 200},
        {R"({"stock_entry":"cloud "})", 200},
        {R"({"stock_entry":"till"})", 200},
        {R"({"stock_entry":true})", 200},
        {R"({"stock_entry":{"mode":"cloud"}})", 200},
        {R"({"stock_entry":["cloud"]})", 200},
        {R"({"other":"cloud"})", 200},
        {R"([])", 200},
        {R"(["cloud"])", 200},
        {"null", 200},
        {"5", 200},
        {R"("cloud")", 200},
        {R"({"stock_entry":"cloud")", 200},  // not JSON
        {"", 200},
    };
    double quantity = 1;
    for (const auto& c : cases) {
        settings_text(c.settings);
        const std::int64_t movements = count("SELECT COUNT(*) FROM inventory_transactions");
        // Raised before each request, so the first case sends 2.000000 and the second 3.000000. An
        // accepted adjustment thus really changes the level.
        quantity += 1;
        auto r = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":)" + std::to_string(quantity) + "}");
        const std::string& shown = c.settings;
        ASSERT_EQ(r.status, c.status) << shown << ": " << r.body;
        // Accepted cases add up, so the count is taken afresh per case: one more movement after a
        // 200, none after a 409.
        EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions"), movements + (c.status == 200u ? 1 : 0))
            << shown;
    }
}

TEST_F(CloudStockGuard, AnOutletNotHereYetCountsAsTheTill) {
    // Only out-1 is set to the cloud. The request names out-new, so the outlet in the body
    // decides, not the till's own.
    settings_text(R"({"stock_entry":"cloud"})");
    auto r = post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3,"outlet_id":"out-new"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(level_of("milk", "out-new"), 3.0);
    // The cloud outlet next to it is still refused.
    EXPECT_EQ(post("/inventory/adjust", R"({"item_id":"milk","new_quantity":3})").status, 409u);
}

}  // namespace
}  // namespace plivon::inventory_test
