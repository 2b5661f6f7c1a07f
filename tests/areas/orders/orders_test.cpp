// Orders over the real server: creation with the outlet's daily numbers,
// the stored totals, reading orders, and lines added in kitchen rounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/service.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Runs orders through their life over HTTP, from creation and numbering through rounds, line
// changes, cancel tickets and discounts to voiding, and compares the replies with the rows stored.
// Tests write directly to the database for states that are awkward to reach by route, such as paid
// bills, sent kitchen tickets or a trigger that makes one step fail. Counts of pending_sync taken
// before and after, or after emptying it, show whether a change was queued or fully rolled back. A
// few tests call the service functions directly to see results that the routes do not return.
class Orders : public ServerFixture {
protected:
    // out-b belongs to biz-2 and serves the tests that reach for another business's orders. The
    // two items carry the same 5 % rate, one with the tax added on top and one with it included in
    // the price.
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"},
                        {.id = "out-2", .name = "Second"},
                        {.id = "out-b", .business = "biz-2", .name = "Theirs"}});
        run("INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive, hsn_code) "
            "VALUES ('it-5x', 'biz-1', 'Tea', 5, 0, '0902')");
        run("INSERT INTO items (id, business_id, name, tax_rate, tax_inclusive) "
            "VALUES ('it-5i', 'biz-1', 'Cake', 5, 1)");
    }

    // Creates an order and returns the reply's JSON (status checked).
    json create(const json& body, unsigned expected = 201) {
        auto r = post("/orders", body.dump());
        EXPECT_EQ(r.status, expected) << r.body;
        // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
        // status check above is reported instead of a parse error.
        return json::parse(r.body, nullptr, false);
    }
    // A line without an item_id takes no tax rate from the catalogue, so its total is plain
    // quantity times price.
    static json line(const std::string& name, double qty, double price) {
        return {{"item_name", name}, {"quantity", qty}, {"unit_price", price}};
    }
    // The table name is joined into the SQL, so it must be a literal from the test.
    std::int64_t rows(std::string_view table) { return count("SELECT COUNT(*) FROM " + std::string(table)); }
};

// --- Creation and numbering ------------------------------------------------

TEST_F(Orders, NumbersCountPerOutletAndDayWithoutGaps) {
    // The number is the business date, a dash and the outlet's counter for that day, padded to
    // four digits.
    EXPECT_EQ(create({{"items", json::array()}})["order_number"], "20250301-0001");
    EXPECT_EQ(create({{"items", json::array()}})["order_number"], "20250301-0002");
    EXPECT_EQ(create({{"items", json::array()}})["order_number"], "20250301-0003");

    // Another outlet keeps its own sequence.
    auto other = create({{"outlet_id", "out-2"}, {"items", json::array()}});
    EXPECT_EQ(other["order_number"], "20250301-0001");
    EXPECT_EQ(other["outlet_id"], "out-2");

    // A creation refused after the number was taken gives it back: the
    // duplicate id fails the order insert, and nothing of it stays.
    const std::string taken = create({{"items", json::array()}})["id"];
    // Taken after the fourth order, so any row the duplicate leaves queued would show as a
    // difference.
    const auto outbox_before = count("SELECT COUNT(*) FROM pending_sync");
    auto dup = post("/orders", json{{"id", taken}, {"items", json::array({line("Tea", 1, 10)})}}.dump());
    EXPECT_EQ(dup.status, 409u) << dup.body;
    EXPECT_EQ(error_of(dup), "Order id already in use");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), outbox_before);
    EXPECT_EQ(rows("order_items"), 0);
    // Four orders exist, so the duplicate had drawn number 5. Getting 0005 here proves that its
    // rollback returned the number.
    EXPECT_EQ(create({{"items", json::array()}})["order_number"], "20250301-0005");

    // A day past its 9999th order goes on with five digits.
    run("UPDATE order_daily_counters SET counter = 9999 WHERE outlet_id = 'out-2'");
    EXPECT_EQ(create({{"outlet_id", "out-2"}, {"items", json::array()}})["order_number"], "20250301-10000");
}

// All tills order for the same outlet and day, so they compete for one counter.
TEST_F(Orders, ConcurrentCreatesGetDistinctConsecutiveNumbers) {
    constexpr int kTills = 8;
    // Sized before the threads start: each one writes only its own element and the vector never
    // grows, so no lock is needed. The strings are read after the joins.
    std::vector<std::string> numbers(kTills);
    std::vector<std::thread> tills;
    const std::string token = owner_token();
    const std::string token_body = json{{"items", json::array({line("Tea", 1, 10)})}}.dump();
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        tills.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            auto r = client.post_json("/api/v1/orders", token_body);
            if (r.status == 201) numbers[i] = json::parse(r.body)["order_number"];
            else numbers[i] = "status " + std::to_string(r.status) + " " + r.body;
        });
    }
    for (auto& t : tills) t.join();
    // Compared as sets because the tills finish in no fixed order. A number given twice would
    // shrink the set, and a gap would put a wrong number in it.
    std::set<std::string> distinct(numbers.begin(), numbers.end());
    std::set<std::string> expected;
    for (int i = 1; i <= kTills; ++i) expected.insert(fmt::format("20250301-{:04}", i));
    EXPECT_EQ(distinct, expected);
}

TEST_F(Orders, CreationWritesLinesAddonsSessionAndOutboxInOrder) {
    auto order = create(
        {{"table_id", nullptr},
         {"guest_count", 3},
         {"status", "billed"},
         {"notes", "not stored at creation"},
         {"items",
          json::array(
              {json{{"item_id", "it-5x"},
                    {"item_name", "Tea"},
                    {"quantity", 2},
                    {"unit_price", 100},
                    {"batch_number", 0},
                    {"addons", json::array({json{{"addon_name", "Milk"}, {"price", 20}},
                                            json{{"addon_id", "ad-1"}, {"addon_name", "Sugar"}, {"price", 10}}})}},
               line("Custom", 1, 50)})}});
    // Stops here if the creation failed, since the lookups below need an object.
    ASSERT_TRUE(order.is_object());
    EXPECT_EQ(order["status"], "billed");
    EXPECT_EQ(order["notes"], nullptr);
    EXPECT_EQ(order["guest_count"], 3);
    EXPECT_EQ(order["created_by_member_biz_id"], "user-owner");
    EXPECT_EQ(order["business_date"], "2025-03-01");
    ASSERT_EQ(order["items"].size(), 2u);
    // The position of the two lines in the reply is not relied on, so they are told apart by name.
    const json& tea = order["items"][0]["item_name"] == "Tea" ? order["items"][0] : order["items"][1];
    const json& custom = order["items"][0]["item_name"] == "Tea" ? order["items"][1] : order["items"][0];
    // Add-ons count once per line: 2 x 100 + 20 + 10.
    EXPECT_EQ(tea["item_total"], 230.0);
    // The rate and the inclusive flag were not in the request; they come from the catalogue item.
    EXPECT_EQ(tea["tax_rate"], 5.0);
    EXPECT_EQ(tea["tax_inclusive"], false);
    // The request sent batch 0, which is stored as round 1.
    EXPECT_EQ(tea["batch_number"], 1);
    // The quantity first ordered is recorded at creation, so that later reductions can be compared
    // with it.
    EXPECT_EQ(tea["original_quantity"], 2.0);
    EXPECT_EQ(tea["unit"], "pcs");
    EXPECT_EQ(tea["addons"].size(), 2u);
    EXPECT_EQ(scalar("SELECT hsn_code FROM order_items WHERE item_name = 'Tea'"), "0902");
    EXPECT_EQ(custom["tax_rate"], 0.0);
    EXPECT_EQ(custom["addons"], json::array());
    // 230 at 5 % exclusive plus 50 untaxed.
    EXPECT_EQ(order["subtotal"], 280.0);
    // 5 % of 230 is 11.5, and 280 + 11.5 gives the total of 291.5. The Custom line adds nothing to
    // the tax or to the breakdown.
    EXPECT_EQ(order["total_tax_amount"], 11.5);
    EXPECT_EQ(order["total_amount"], 291.5);
    EXPECT_EQ(order["tax_breakdown"], json({{"5%", 11.5}}));

    // Every row of the request carries one time stamp, in +00:00 form.
    const std::string created = order["created_at"];
    EXPECT_EQ(created, "2025-03-01T09:15:02.123456700+00:00");
    // Both lines and both add-ons match the order's stamp to the last digit, so a second reading
    // of the clock during creation would break these counts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE created_at = '" + created + "'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_item_addons WHERE created_at = '" + created + "'"), 2);

    // The day's session was opened for the order, and each row is queued.
    const std::string session = order["session_id"];
    EXPECT_EQ(scalar("SELECT shift_name FROM business_sessions WHERE id = ?", session), "Full Day");
    // The session is queued as well as the order, because this creation was what opened it.
    EXPECT_EQ(outbox("business_session", session, "upsert"), 1);
    EXPECT_EQ(outbox_of("order_item"), 2);
    EXPECT_EQ(outbox_of("order_item_addon"), 2);
    EXPECT_EQ(outbox("order", order["id"].get<std::string>(), "upsert"), 1);

    // A second order of the day joins the same session.
    EXPECT_EQ(create({{"items", json::array()}})["session_id"], session);
}

TEST_F(Orders, OutletComesFromBodyThenTokenAndPairedTerminalsKeepTheirOwn) {
    EXPECT_EQ(create({{"items", json::array()}})["outlet_id"], "out-1");  // the token's
    EXPECT_EQ(create({{"outlet_id", "out-2"}, {"items", json::array()}})["outlet_id"], "out-2");
    // A paired terminal orders for its own outlet only, whatever the token says.
    pair_to("out-2");
    // Confirms that the pairing took effect; otherwise the checks below could pass or fail for the
    // wrong reason.
    ASSERT_EQ(access::device_outlet_id(*server_->state()), std::optional<std::string>("out-2"));
    EXPECT_EQ(create({{"items", json::array()}})["outlet_id"], "out-2");
    // Blanks around the outlet id are trimmed before it is compared with the terminal's own.
    EXPECT_EQ(create({{"outlet_id", " out-2 "}, {"items", json::array()}})["outlet_id"], "out-2");
    auto refused = post("/orders", json{{"outlet_id", "out-1"}, {"items", json::array()}}.dump());
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(error_of(refused), "OUTLET_NOT_THIS_TERMINAL");
    // Two orders from before the pairing and two after it; the refused one left no row.
    EXPECT_EQ(rows("orders"), 4);
}

TEST_F(Orders, ClockGuardRefusesAnOrderDatedBeforeTheLastBill) {
    // The setting's value is JSON text, hence the quotes inside the SQL string.
    run("INSERT INTO settings (id, business_id, key, value) VALUES ('s1', 'biz-1', 'clock_guard_mode', '\"block\"')");
    // A bill dated one day after the test's business day makes the device clock look a day behind.
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
        "VALUES ('b1', 'biz-1', 'out-1', 'B1', '2025-03-02')");
    auto r = post("/orders", json{{"items", json::array({line("Tea", 1, 10)})}}.dump());
    ASSERT_EQ(r.status, 409u) << r.body;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["code"], "device_clock_behind");
    EXPECT_EQ(body["device_business_date"], "2025-03-01");
    EXPECT_EQ(body["last_bill_business_date"], "2025-03-02");
    EXPECT_EQ(rows("orders"), 0);
    EXPECT_EQ(rows("business_sessions"), 0);  // rolled back with the order
    // The audit row survives although the order and its session were rolled back, so it must not
    // depend on the order's transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'device_clock_behind'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_daily_counters"), 0);
}

TEST_F(Orders, StaleSessionsOfEarlierDaysAreClosedFirst) {
    // Open since two days before the order's business date, so the creation has to close it and
    // open a session of its own.
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
        "VALUES ('old', 'biz-1', 'out-1', '2025-02-27', 'open')");
    auto order = create({{"items", json::array()}});
    EXPECT_NE(order["session_id"], "old");
    EXPECT_EQ(scalar("SELECT status FROM business_sessions WHERE id = 'old'"), "closed");
    EXPECT_EQ(outbox("business_session", "old", "upsert"), 1);
}

// The stale-day close is committed on its own before the stock check, so a
// refused order or round still leaves its outlet's earlier days closed; with
// no day stale, a refusal writes nothing at all.
TEST_F(Orders, AStockRefusalLeavesTheStaleDayCloseStanding) {
    // Marks Tea as finished at this outlet for the test's business day, so that any order line
    // naming it is refused.
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s1', 'biz-1', 'out-1', 'it-5x', '2025-03-01', 0)");
    const json tea = json::array({{{"item_id", "it-5x"}, {"item_name", "Tea"}, {"quantity", 1}, {"unit_price", 10}}});
    const auto refused = [&](const std::string& path, const json& body) {
        auto r = post(path, body.dump());
        EXPECT_EQ(r.status, 409u) << path << ": " << r.body;
        EXPECT_EQ(error_of(r), "ITEM_UNAVAILABLE") << path;
    };

    // The first refusal runs with no stale day present, so the session, audit and outbox counts
    // must all stay as they were.
    const auto outbox_before = rows("pending_sync");
    const auto audit_before = rows("audit_log");
    refused("/orders", json{{"outlet_id", "out-1"}, {"items", tea}});
    EXPECT_EQ(rows("business_sessions"), 0);
    EXPECT_EQ(rows("audit_log"), audit_before);
    EXPECT_EQ(rows("pending_sync"), outbox_before);

    // An order without lines has no item to be checked, so it is accepted. It gives the round
    // below an order to be added to, and opens today's session.
    const std::string order_id = create({{"outlet_id", "out-1"}, {"items", json::array()}})["id"];
    // The stale day is closed again for each way in: a new order and a round on an existing one.
    for (const std::string& path : {std::string("/orders"), "/orders/" + order_id + "/items"}) {
        SCOPED_TRACE(path);
        // The session count makes the id unique. Today's session alone gives old1; with old1
        // stored beside it, the second turn gives old2.
        const std::string stale = "old" + std::to_string(rows("business_sessions"));
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status) "
            "VALUES (?, 'biz-1', 'out-1', '2025-02-27', 'open')",
            stale);
        refused(path, path == "/orders" ? json{{"outlet_id", "out-1"}, {"items", tea}} : json{{"items", tea}});
        EXPECT_EQ(scalar("SELECT status FROM business_sessions WHERE id = ?", stale), "closed");
        EXPECT_EQ(outbox("business_session", stale, "upsert"), 1);
    }
    // Only the empty order made above exists: the refused order was not stored, and the refused
    // round left no line.
    EXPECT_EQ(rows("orders"), 1);
    EXPECT_EQ(rows("order_items"), 0);
}

TEST_F(Orders, BadBodiesAndQuantitiesLeaveNothing) {
    struct Case {
        std::string body;
        unsigned status;
    };
    // 400 answers values out of range and text that is not JSON. 422 answers valid JSON of the
    // wrong shape: a repeated key, a fraction where a whole number belongs, a batch number of
    // 2^32, which is too large for 32 bits, or missing items.
    const std::vector<Case> cases{
        {R"({"items":[{"item_name":"Tea","quantity":0,"unit_price":10}]})", 400},
        {R"({"items":[{"item_name":"Tea","quantity":-1,"unit_price":10}]})", 400},
        {R"({"items":[{"item_name":"Tea","quantity":1e308,"unit_price":1e308}]})", 400},
        {R"({"items":[],"items":[]})", 422},
        {R"({"guest_count":2.5,"items":[]})", 422},
        {R"({"items":[{"item_name":"Tea","quantity":1,"unit_price":1,"batch_number":4294967296}]})", 422},
        {R"({})", 422},
        {R"({"items":)", 400},
    };
    for (const Case& c : cases) {
        auto r = post("/orders", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    }
    // The same kind of body sent without a content type is refused with 415.
    auto no_type = http().request("POST", "/api/v1/orders", R"({"items":[]})");
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(error_of(post("/orders", cases[0].body)), "Quantity must be greater than 0");
    EXPECT_EQ(rows("orders"), 0);
    EXPECT_EQ(rows("order_daily_counters"), 0);
    EXPECT_EQ(rows("pending_sync"), 0);
}

// --- Totals ----------------------------------------------------------------

TEST_F(Orders, TotalsFollowTheirArithmeticOrder) {
    // The amount is stored as both unit price and line total, so the quantity does not multiply
    // it. It matters only when it is 0, which leaves the line out of the totals, as cancelling
    // does.
    struct Line {
        double amount;
        double rate;
        bool inclusive;
        double quantity = 1;
        bool cancelled = false;
    };
    // The discount is the amount stored on the order. The breakdown maps each rate's name to its
    // tax, and a rate that brings no tax has no entry.
    struct Case {
        std::string name;
        std::vector<Line> lines;
        double discount;
        double subtotal, tax, cgst, sgst, total;
        json breakdown;
    };
    // A discount scales the tax: 30 off 300 leaves a factor of 0.9, so 4.5 + 32.4 = 36.9, and 300
    // - 30 + 36.9 = 306.9. Tax is rounded per line: in the mixed case with a discount 8.87 + 4.66
    // gives 13.53, where rounding the sum would give 13.52. An odd paisa goes to cgst: half of
    // 0.05 rounds to 0.03 and sgst takes the remaining 0.02. A discount above the subtotal brings
    // the tax to 0 and the total below zero.
    const std::vector<Case> cases{
        {"exclusive", {{100, 5, false}}, 0, 100, 5, 2.5, 2.5, 105, {{"5%", 5.0}}},
        {"inclusive", {{105, 5, true}}, 0, 100, 5, 2.5, 2.5, 105, {{"5%", 5.0}}},
        {"odd paisa to cgst", {{1, 5, false}}, 0, 1, 0.05, 0.03, 0.02, 1.05, {{"5%", 0.05}}},
        {"odd paisa 99", {{99, 5, false}}, 0, 99, 4.95, 2.48, 2.47, 103.95, {{"5%", 4.95}}},
        {"discount factor",
         {{100, 5, false}, {200, 18, false}},
         30,
         300,
         36.9,
         18.45,
         18.45,
         306.9,
         {{"5%", 4.5}, {"18%", 32.4}}},
        {"mixed", {{50, 5, false}, {50, 5, true}}, 0, 97.62, 4.88, 2.44, 2.44, 102.5, {{"5%", 4.88}}},
        {"mixed with discount",
         {{200, 5, true}, {100, 5, false}},
         20,
         290.48,
         13.53,
         6.77,
         6.76,
         284.01,
         {{"5%", 13.53}}},
        {"fraction rate", {{100, 12.5, false}}, 0, 100, 12.5, 6.25, 6.25, 112.5, {{"12.5%", 12.5}}},
        {"nothing counted", {{100, 5, false, 1, true}, {100, 5, false, 0}}, 10, 0, 0, 0, 0, -10, json::object()},
        {"discount above subtotal", {{100, 5, false}}, 150, 100, 0, 0, 0, -50, json::object()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks after this loop use ord-1, ord-2 and ord-3 by name, so the first three cases
        // must keep their places; new ones belong further down.
        const std::string id = "ord-" + std::to_string(++n);
        // Written directly because the discount route refuses an amount above the subtotal, which
        // one of the cases needs.
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, discount_amount) "
            "VALUES (?, 'biz-1', 'out-1', ?, '2025-03-01', ?)",
            id, id, c.discount);
        int k = 0;
        for (const Line& l : c.lines) {
            run("INSERT INTO order_items (id, business_id, order_id, item_name, quantity, unit_price, item_total, "
                "tax_rate, tax_inclusive, cancelled_at) VALUES (?, 'biz-1', ?, 'x', ?, ?, ?, ?, ?, ?)",
                id + "-" + std::to_string(++k), id, l.quantity, l.amount, l.amount, l.rate, l.inclusive ? 1 : 0,
                l.cancelled ? std::optional<std::string>("2025-03-01") : std::nullopt);
        }
        // Rows inserted by hand have no computed totals until this call; the reads below see what
        // it stored.
        ASSERT_TRUE(orders::recalculate_order_totals(*server_->state(), id).has_value());
        auto order = json::parse(get("/orders/" + id).body);
        EXPECT_EQ(order["subtotal"], c.subtotal);
        EXPECT_EQ(order["discount_amount"], c.discount);
        EXPECT_EQ(order["total_tax_amount"], c.tax);
        EXPECT_EQ(order["total_amount"], c.total);
        EXPECT_EQ(order["tax_breakdown"], c.breakdown);
        // The two halves of the tax are read from the table, as the order's JSON does not carry
        // them.
        EXPECT_EQ(scalar<double>("SELECT cgst_amount FROM orders WHERE id = ?", id), c.cgst);
        EXPECT_EQ(scalar<double>("SELECT sgst_amount FROM orders WHERE id = ?", id), c.sgst);
    }

    // Tax switched off by the business setting (JSON true only) or the outlet.
    run("INSERT INTO settings (id, business_id, key, value) VALUES ('s-tax', 'biz-1', 'disable_item_wise_tax', ' "
        "\"true\" ')");
    // The setting holds the JSON string "true" and not the JSON value, so tax stays on and the
    // inclusive 105 still splits into 100 and 5.
    ASSERT_TRUE(orders::recalculate_order_totals(*server_->state(), "ord-2").has_value());
    EXPECT_EQ(scalar<double>("SELECT total_tax_amount FROM orders WHERE id = 'ord-2'"), 5.0);
    run("UPDATE settings SET value = ' true ' WHERE id = 's-tax'");
    ASSERT_TRUE(orders::recalculate_order_totals(*server_->state(), "ord-2").has_value());
    // With tax off nothing is taken out of the inclusive price, so the whole 105 becomes the
    // subtotal.
    EXPECT_EQ(scalar<double>("SELECT subtotal FROM orders WHERE id = 'ord-2'"), 105.0);
    EXPECT_EQ(scalar<double>("SELECT total_tax_amount FROM orders WHERE id = 'ord-2'"), 0.0);
    EXPECT_EQ(scalar("SELECT tax_breakdown FROM orders WHERE id = 'ord-2'"), "{}");

    // An order on a bill refreshes the bill's sums over its live orders.
    run("DELETE FROM settings WHERE id = 's-tax'");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2025-03-01')");
    // ord-1 totals 105 and ord-3 totals 1.05. Only ord-1 is recalculated below, yet the bill must
    // add up both.
    run("UPDATE orders SET bill_id = 'bill-1' WHERE id IN ('ord-1', 'ord-3')");
    ASSERT_TRUE(orders::recalculate_order_totals(*server_->state(), "ord-1").has_value());
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM bills WHERE id = 'bill-1'"), 105.0 + 1.05);
    // The bill takes the same time stamp as the order whose change refreshed it.
    EXPECT_EQ(scalar("SELECT updated_at FROM bills WHERE id = 'bill-1'"),
              scalar("SELECT updated_at FROM orders WHERE id = 'ord-1'"));

    // An unknown order is an error and not a silent success, so a caller cannot take it for a
    // finished recalculation.
    auto missing = orders::recalculate_order_totals(*server_->state(), "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "no rows returned by a query that expected to return at least one row");
}

TEST_F(Orders, HalvesRoundAwayFromZero) {
    // 12.625 and 0.125 are exact in binary, so these are true halves. Rounding to even would give
    // 12.62 and -0.12 instead.
    EXPECT_EQ(orders::round2(12.625), 12.63);
    EXPECT_EQ(orders::round2(-0.125), -0.13);
    EXPECT_EQ(orders::rate_name(18), "18%");
    EXPECT_EQ(orders::rate_name(0.25), "0.25%");
    // 0.5 x 25.25 = 12.625 on the line.
    auto order = create({{"items", json::array({line("Soup", 0.5, 25.25)})}});
    EXPECT_EQ(order["items"][0]["item_total"], 12.63);
}

// --- Reading ---------------------------------------------------------------

TEST_F(Orders, ReadsStayInTheBusinessAndKeepTheirKeyOrder) {
    // Only the name is given, so the reply below also shows how a missing phone and email are
    // presented: an empty string and null.
    run("INSERT INTO customers (id, business_id, name) VALUES ('cu-1', 'biz-1', 'Asha')");
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('T1', 'biz-1', 'out-1', '1')");
    auto a = create({{"table_id", "T1"}, {"customer_id", "cu-1"}, {"items", json::array({line("Tea", 1, 10)})}});
    auto b = create({{"items", json::array()}});
    // One order of another business and, after it, one marked deleted; neither may show up in the
    // reads below.
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, status) "
        "VALUES ('theirs', 'biz-2', 'out-b', 'X', '2025-03-01', 'draft')");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date, deleted_at) "
        "VALUES ('gone', 'biz-1', 'out-1', 'G', '2025-03-01', '2025-03-01')");

    auto one = get("/orders/" + a["id"].get<std::string>());
    ASSERT_EQ(one.status, 200u);
    // Checked on the raw text, because parsing into this JSON type sorts the keys and would lose
    // the order they were sent in.
    EXPECT_EQ(one.body.rfind("{\"id\":", 0), 0u) << one.body;
    auto j = json::parse(one.body);
    EXPECT_EQ(j["customer"], json({{"id", "cu-1"}, {"name", "Asha"}, {"phone", ""}, {"email", nullptr}}));
    EXPECT_EQ(j["order_source"], "pos");
    EXPECT_EQ(j["loyalty_points_redeemed"], 0);
    EXPECT_FALSE(j.contains("coupon_id"));
    EXPECT_FALSE(j.contains("cgst_amount"));
    EXPECT_EQ(j["items"][0]["kot_sent"], false);

    EXPECT_EQ(get("/orders/theirs").status, 404u);
    // The 404 of a single read has an empty body, unlike the 404 of the changing routes, which
    // carries an error text.
    EXPECT_EQ(get("/orders/theirs").body, "");
    EXPECT_EQ(get("/orders/gone").status, 404u);

    auto list = json::parse(get("/orders").body);
    ASSERT_EQ(list.size(), 2u);
    // The list leaves out the lines and the creating member; only the single read has them.
    EXPECT_FALSE(list[0].contains("items"));
    EXPECT_FALSE(list[0].contains("created_by_member_biz_id"));
    // Both the word null and an empty value ask for orders without a table, which here is only the
    // second one.
    EXPECT_EQ(json::parse(get("/orders?table_id=null").body).size(), 1u);
    EXPECT_EQ(json::parse(get("/orders?table_id=").body)[0]["id"], b["id"]);
    EXPECT_EQ(json::parse(get("/orders?table_id=T1").body)[0]["id"], a["id"]);
    // Names in the status list may have blanks around them. A page given without a limit skips
    // nothing, so both drafts are returned.
    EXPECT_EQ(json::parse(get("/orders?status=draft,%20billed&page=2").body).size(), 2u);
    // An empty status filter matches no order; it is not treated as a missing filter.
    EXPECT_EQ(json::parse(get("/orders?status=").body).size(), 0u);
    EXPECT_EQ(json::parse(get("/orders?status=billed,").body).size(), 0u);
    EXPECT_EQ(json::parse(get("/orders?outlet_id=out-2").body).size(), 0u);
    // A parameter given twice is refused; neither value is picked.
    EXPECT_EQ(get("/orders?status=a&status=b").status, 400u);

    // Counted per table, so the order without a table does not appear. Once T1's order is
    // cancelled the table drops out instead of showing 0.
    EXPECT_EQ(json::parse(get("/orders/unbilled-counts").body), json({{"T1", 1}}));
    run("UPDATE orders SET status = 'cancelled' WHERE table_id = 'T1'");
    EXPECT_EQ(json::parse(get("/orders/unbilled-counts").body), json::object());
    EXPECT_EQ(json::parse(get("/orders?unbilled=true").body).size(), 2u);  // cancelled orders stay listed
    EXPECT_EQ(json::parse(get("/orders?unbilled=TRUE").body).size(), 2u);

    // A stored breakdown that is not JSON cannot be read.
    run("UPDATE orders SET tax_breakdown = 'nope' WHERE id = ?", b["id"].get<std::string>());
    EXPECT_EQ(get("/orders/" + b["id"].get<std::string>()).status, 404u);
    // One unreadable row fails the whole list; it is not quietly left out.
    EXPECT_EQ(get("/orders").status, 500u);
}

TEST_F(Orders, SortedFormListsEveryKeyInAscendingOrder) {
    auto order = create({{"items", json::array({line("Tea", 1, 10)})}});
    auto loaded = orders::load_order_with_items(server_->pool(), order["id"].get<std::string>(), "biz-1");
    ASSERT_TRUE(loaded.has_value());
    // Compared as text, since the order of the keys is the point of this form.
    const std::string text = orders::order_as_sorted_json(*loaded).dump();
    EXPECT_EQ(text.rfind("{\"bill_id\":null,\"business_date\":", 0), 0u) << text;
    // The sorting reaches into the nested lines too: addons comes before batch_number.
    EXPECT_NE(text.find("{\"addons\":[],\"batch_number\":1,"), std::string::npos) << text;
}

// --- Adding lines in kitchen rounds ----------------------------------------

TEST_F(Orders, RoundsAreAddedWithTheirBatchNumbers) {
    const std::string id = create({{"items", json::array({line("Tea", 1, 10)})}})["id"];
    json round;
    round["items"] = json::array();
    // Numbers below 1 become round 1 and higher ones are kept, gaps included, as 7 shows. The line
    // added after the loop names no round and lands in round 1.
    for (int batch : {-3, 0, 1, 2, 7}) {
        json l = line("R" + std::to_string(batch), 1, 10);
        l["batch_number"] = batch;
        round["items"].push_back(l);
    }
    round["items"].push_back(line("none", 1, 10));
    const auto outbox_before = outbox_of("order_item");
    auto r = post("/orders/" + id + "/items", round.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    auto order = json::parse(r.body);
    std::map<std::string, int> batches;
    for (const auto& l : order["items"]) batches[l["item_name"]] = l["batch_number"];
    EXPECT_EQ(batches, (std::map<std::string, int>{
                           {"R-3", 1}, {"R0", 1}, {"R1", 1}, {"R2", 2}, {"R7", 7}, {"Tea", 1}, {"none", 1}}));
    // Seven lines at 10 each: Tea from the creation and the six of this round.
    EXPECT_EQ(order["subtotal"], 70.0);
    EXPECT_EQ(outbox_of("order_item") - outbox_before, 6);

    // An empty round still recomputes and answers the order.
    EXPECT_EQ(post("/orders/" + id + "/items", R"({"items":[]})").status, 200u);
    // Unknown, foreign and deleted orders are not found.
    EXPECT_EQ(error_of(post("/orders/nothing/items", R"({"items":[]})")), "Order not found");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) "
        "VALUES ('theirs', 'biz-2', 'out-b', 'X', '2025-03-01')");
    // An order of another business answers 404, the same as one that does not exist.
    EXPECT_EQ(post("/orders/theirs/items", R"({"items":[]})").status, 404u);
}

// The failing line comes last, so two good ones are already inserted when the trigger stops the
// third, and they must go back with it.
TEST_F(Orders, AFailingLineRollsBackTheWholeRound) {
    const std::string id = create({{"items", json::array()}})["id"];
    run("CREATE TRIGGER refuse_boom BEFORE INSERT ON order_items WHEN NEW.item_name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    const auto outbox_before = rows("pending_sync");
    auto r = post("/orders/" + id + "/items",
                  json{{"items", json::array({line("a", 1, 1), line("b", 1, 1), line("boom", 1, 1)})}}.dump());
    EXPECT_EQ(r.status, 500u);
    // The reply puts its own prefix before the database's message, so both parts are checked.
    EXPECT_EQ(error_of(r).rfind("Failed to insert item: ", 0), 0u) << r.body;
    EXPECT_NE(error_of(r).find("boom refused"), std::string::npos) << r.body;
    EXPECT_EQ(rows("order_items"), 0);
    EXPECT_EQ(rows("pending_sync"), outbox_before);
}

// The totals are part of the change's transaction: when they cannot be
// stored, the lines, the discount and the outbox rows go back with them.
TEST_F(Orders, AFailingTotalsStepTakesTheChangeBack) {
    const std::string id = create({{"items", json::array({line("A", 2, 50)})}})["id"];
    // Fires only when total_amount is updated. Inserting lines and orders still works, so the
    // failure comes after them, in the totals step.
    run("CREATE TRIGGER refuse_totals BEFORE UPDATE OF total_amount ON orders "
        "BEGIN SELECT RAISE(ABORT, 'totals refused'); END");
    const auto outbox_before = rows("pending_sync");
    const auto lines_before = rows("order_items");

    auto added = post("/orders/" + id + "/items", json{{"items", json::array({line("B", 1, 10)})}}.dump());
    EXPECT_EQ(added.status, 500u) << added.body;
    EXPECT_NE(error_of(added).find("totals refused"), std::string::npos) << added.body;
    auto discounted = put("/orders/" + id + "/discount", R"({"discount_type":"fixed","discount_amount":5})");
    EXPECT_EQ(discounted.status, 500u) << discounted.body;
    auto created = post("/orders", json{{"items", json::array({line("C", 1, 10)})}}.dump());
    EXPECT_EQ(created.status, 500u) << created.body;

    EXPECT_EQ(rows("order_items"), lines_before);
    EXPECT_EQ(rows("orders"), 1);
    EXPECT_EQ(rows("pending_sync"), outbox_before);
    // The discount was written before the totals failed, so finding 0 here shows that it was
    // rolled back too.
    EXPECT_EQ(scalar<double>("SELECT discount_amount FROM orders WHERE id = ?", id), 0.0);
    // The failed creation gave its number back.
    run("DROP TRIGGER refuse_totals");
    // The first order holds 0001. The failed creation had drawn 0002, which is free again.
    EXPECT_EQ(create({{"items", json::array()}})["order_number"], "20250301-0002");
}

TEST_F(Orders, APaidBillFreezesTheOrdersLines) {
    const std::string id = create({{"items", json::array({line("Tea", 1, 10)})}})["id"];
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) "
        "VALUES ('bill-p', 'biz-1', 'out-1', 'B1', '2025-03-01', 'paid')");
    // The order is marked paid as well and stays so below, where a round is accepted once the bill
    // is unpaid: the bill's status decides, not the order's.
    run("UPDATE orders SET bill_id = 'bill-p', status = 'paid' WHERE id = ?", id);
    auto r = post("/orders/" + id + "/items", json{{"items", json::array({line("More", 1, 10)})}}.dump());
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"Bill already paid"})");
    EXPECT_EQ(rows("order_items"), 1);
    // A bill still open takes new lines, and its sums follow.
    run("UPDATE bills SET status = 'unpaid' WHERE id = 'bill-p'");
    EXPECT_EQ(post("/orders/" + id + "/items", json{{"items", json::array({line("More", 1, 10)})}}.dump()).status,
              200u);
    // The original 10 and the new line's 10; the bill is refreshed in the same request.
    EXPECT_EQ(scalar<double>("SELECT subtotal FROM bills WHERE id = 'bill-p'"), 20.0);
}

TEST_F(Orders, RoutesNeedTheirPermissions) {
    as("waiter", {"orders:view"});
    EXPECT_EQ(get("/orders").status, 200u);
    EXPECT_EQ(post("/orders", R"({"items":[]})").status, 403u);
    // orders:create is enough by itself; creating does not also ask for orders:view.
    as("waiter", {"orders:create"});
    EXPECT_EQ(post("/orders", R"({"items":[]})").status, 201u);
}

// --- Changing and cancelling lines ------------------------------------------

class OrderLines : public Orders {
protected:
    // An order with one line per name, each at the quantity and price given
    // and, when `sent`, with its kitchen ticket out.
    std::string order_with(const std::vector<std::tuple<std::string, double, double, int, bool>>& lines) {
        // The lines go in through the route, so their totals and original quantities are set as
        // for any order.
        json items = json::array();
        for (const auto& [name, qty, price, batch, sent] : lines) {
            json l = line(name, qty, price);
            l["batch_number"] = batch;
            items.push_back(l);
        }
        const std::string id = create({{"items", items}})["id"];
        for (const auto& [name, qty, price, batch, sent] : lines) {
            // No ticket is sent here: the flag is set directly and found by name, so names must
            // differ within one order.
            if (sent) run("UPDATE order_items SET kot_sent = 1 WHERE order_id = ? AND item_name = ?", id, name);
        }
        return id;
    }
    // Expects the line to exist, since the result is dereferenced unchecked, and its name to be
    // unique in the order.
    std::string line_id(const std::string& order, const std::string& name) {
        return *scalar("SELECT id FROM order_items WHERE order_id = ? AND item_name = ?", order, name);
    }
    // The columns are gathered into one object so that a test can compare a whole line at once.
    // SQLite has no boolean type, so the flags come out as 0 or 1, not true or false.
    json line_row(const std::string& id) {
        auto r = server_->pool().query_one<std::string>(
            "SELECT json_object('quantity', quantity, 'item_total', item_total, 'original_quantity', "
            "original_quantity, 'cancel_kot_sent', cancel_kot_sent, 'kot_sent', kot_sent, 'cancelled', "
            "cancelled_at IS NOT NULL) FROM order_items WHERE id = ?",
            id);
        return json::parse(r.value().value());
    }
};

TEST_F(OrderLines, QuantityChangesMarkOnlySentReductions) {
    const std::string order = order_with({{"sent", 3, 100, 1, true}, {"waiting", 3, 10, 1, false}});
    const std::string sent = line_id(order, "sent");
    const std::string waiting = line_id(order, "waiting");
    // Starts from 1 so that a reset to 0 can be seen; a fresh line would not show whether the
    // change touched the flag.
    run("UPDATE order_items SET cancel_kot_sent = 1");
    run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name, price) "
        "VALUES ('a1', 'biz-1', ?, 'x', 20), ('a2', 'biz-1', ?, 'y', 10)",
        sent, sent);
    // Emptied so that the counts below cover the quantity change alone.
    run("DELETE FROM pending_sync");

    auto r = put("/orders/" + order + "/items/" + sent, R"({"quantity":2})");
    ASSERT_EQ(r.status, 200u) << r.body;
    // 2 x 100 plus the add-ons 20 and 10, counted once, gives 230. The flag falls to 0 because the
    // kitchen has the ticket for 3 and does not yet know of the reduction.
    EXPECT_EQ(line_row(sent), json({{"quantity", 2.0},
                                    {"item_total", 230.0},
                                    {"original_quantity", 3.0},
                                    {"cancel_kot_sent", 0},
                                    {"kot_sent", 1},
                                    {"cancelled", 0}}));
    // 230 for this line and 3 x 10 for the waiting one.
    EXPECT_EQ(json::parse(r.body)["subtotal"], 260.0);
    EXPECT_EQ(outbox("order_item", sent, "upsert"), 1);
    EXPECT_EQ(outbox("order", order, "upsert"), 1);

    // Set back to 1, since the rise that follows must leave it alone and a 0 would prove nothing.
    run("UPDATE order_items SET cancel_kot_sent = 1 WHERE id = ?", sent);
    ASSERT_EQ(put("/orders/" + order + "/items/" + sent, R"({"quantity":4})").status, 200u);
    EXPECT_EQ(line_row(sent)["cancel_kot_sent"], 1);  // a rise announces nothing
    ASSERT_EQ(put("/orders/" + order + "/items/" + waiting, R"({"quantity":1})").status, 200u);
    EXPECT_EQ(line_row(waiting)["cancel_kot_sent"], 1);  // never sent, nothing to announce

    // Quantities above zero only; lines of other orders are not found.
    for (const char* bad : {R"({"quantity":0})", R"({"quantity":-2})"}) {
        auto refused = put(fmt::format("/orders/{}/items/{}", order, sent), bad);
        EXPECT_EQ(refused.status, 400u) << bad;
        EXPECT_EQ(error_of(refused), "Quantity must be greater than 0");
    }
    // Neither refused quantity was stored: the 4 from the rise is still there.
    EXPECT_EQ(line_row(sent)["quantity"], 4.0);
    // The line exists, but not under this order, so the path has to match both ids.
    const std::string other = create({{"items", json::array()}})["id"];
    EXPECT_EQ(error_of(put("/orders/" + other + "/items/" + sent, R"({"quantity":1})")), "Order item not found");
    as("owner", {}, "biz-2");
    EXPECT_EQ(put("/orders/" + order + "/items/" + sent, R"({"quantity":1})").status, 404u);
}

TEST_F(OrderLines, CancellingALineKeepsItsRowAndLeavesTheTotals) {
    const std::string order = order_with({{"sent", 1, 100, 1, true}, {"waiting", 1, 50, 1, false}});
    const std::string sent = line_id(order, "sent");
    const std::string waiting = line_id(order, "waiting");
    // Only the unsent line gets the flag, so that cancelling it can be shown to leave the flag as
    // it was.
    run("UPDATE order_items SET cancel_kot_sent = 1 WHERE id = ?", waiting);

    // A body that is not JSON is sent on purpose: the route must ignore it.
    auto r = http().request("DELETE", "/api/v1/orders/" + order + "/items/" + sent, "not json");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto body = json::parse(r.body);
    // The cancelled 100 leaves the subtotal, while both lines are still listed with their
    // quantities.
    EXPECT_EQ(body["subtotal"], 50.0);
    EXPECT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(line_row(sent), json({{"quantity", 1.0},
                                    {"item_total", 100.0},
                                    {"original_quantity", 1.0},
                                    {"cancel_kot_sent", 0},
                                    {"kot_sent", 1},
                                    {"cancelled", 1}}));
    EXPECT_EQ(scalar<std::int64_t>("SELECT cancelled_at = updated_at FROM order_items WHERE id = ?", sent), 1);

    const auto outbox_before = rows("pending_sync");
    // Cancelling a second time finds no live line, answers 404 and queues nothing.
    auto again = del("/orders/" + order + "/items/" + sent);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(error_of(again), "Order item not found or already cancelled");
    EXPECT_EQ(rows("pending_sync"), outbox_before);

    ASSERT_EQ(del("/orders/" + order + "/items/" + waiting).status, 200u);
    EXPECT_EQ(line_row(waiting)["cancel_kot_sent"], 1);
    // With no live line left the order comes to 0.
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM orders WHERE id = ?", order), 0.0);
}

TEST_F(OrderLines, CancelTicketAnnouncesSentChangesAndHandsOverTheirRounds) {
    const std::string order = order_with(
        {{"two", 1, 10, 2, true}, {"one", 3, 100, 1, true}, {"three", 1, 10, 3, false}});
    const std::string two = line_id(order, "two"), one = line_id(order, "one"), three = line_id(order, "three");
    run("DELETE FROM pending_sync");

    // Called directly, because the outcome carries the rounds and the outlet, which the route's
    // reply is not checked for.
    orders::SendCancelKotRequest request;
    // Given out of round order, and with one line whose ticket never went out, to show how the
    // rounds are collected.
    request.changes = {{two, "cancel", std::nullopt}, {one, "reduce", 2.0}, {three, "cancel", std::nullopt}};
    access::Claims caller;
    caller.sub = "user-owner";
    caller.business_id = "biz-1";
    auto outcome = orders::send_cancel_kot(*server_->state(), caller, order, request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    // The rounds come back ascending, not in the order of the changes. Round 3 is missing because
    // its only line never reached the kitchen.
    EXPECT_EQ(outcome->rounds, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(outcome->outlet_id, std::optional<std::string>("out-1"));
    // The ticket itself announces the change, so the flag ends at 1; a plain quantity change or
    // cancel of a sent line leaves it at 0.
    EXPECT_EQ(line_row(two)["cancel_kot_sent"], 1);
    EXPECT_EQ(line_row(two)["cancelled"], 1);
    EXPECT_EQ(line_row(one), json({{"quantity", 2.0},
                                   {"item_total", 200.0},
                                   {"original_quantity", 3.0},
                                   {"cancel_kot_sent", 1},
                                   {"kot_sent", 1},
                                   {"cancelled", 0}}));
    // The unsent line is cancelled all the same, with nothing to announce.
    EXPECT_EQ(line_row(three)["cancel_kot_sent"], 0);
    EXPECT_EQ(line_row(three)["cancelled"], 1);
    EXPECT_EQ(outbox_of("order_item"), 3);
    EXPECT_EQ(outbox("order", order, "upsert"), 1);
    // Only the reduced line still counts: 2 x 100.
    EXPECT_EQ(scalar<double>("SELECT subtotal FROM orders WHERE id = ?", order), 200.0);

    // Over the route: the order comes embedded with its keys sorted; a later
    // reduction keeps the first original quantity.
    auto r = post("/orders/" + order + "/send-cancel-kot",
                  json{{"changes", json::array({json{{"item_id", one}, {"action", "reduce"}, {"quantity", 1}},
                                                json{{"item_id", one}, {"action", "CANCEL"}},
                                                json{{"item_id", two}, {"action", "cancel"}}})}}
                      .dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body.rfind(R"({"message":"KOT update sent","order":{"bill_id":null,"business_date":)", 0), 0u)
        << r.body;
    EXPECT_EQ(line_row(one)["quantity"], 1.0);
    // Still the 3 first ordered and not the 2 left by the earlier reduction.
    EXPECT_EQ(line_row(one)["original_quantity"], 3.0);
    // The action CANCEL in capitals is not recognised and had no effect. The cancel of the line
    // already cancelled did not fail the request either.
    EXPECT_EQ(line_row(one)["cancelled"], 0);

    EXPECT_EQ(post("/orders/" + order + "/send-cancel-kot", R"({"changes":[]})").body,
              R"({"message":"No changes provided"})");
    EXPECT_EQ(
        post("/orders/" + order + "/send-cancel-kot",
             json{{"changes", json::array({json{{"item_id", one}, {"action", "reduce"}, {"quantity", -1}}})}}.dump())
            .status,
        400u);
    // Reduce to zero cancels the line and keeps its quantity.
    ASSERT_EQ(
        post("/orders/" + order + "/send-cancel-kot",
             json{{"changes", json::array({json{{"item_id", one}, {"action", "reduce"}, {"quantity", 0}}})}}.dump())
            .status,
        200u);
    EXPECT_EQ(line_row(one)["cancelled"], 1);
    // The cancelled line keeps its last quantity, 1, so the record shows what was taken off.
    EXPECT_EQ(line_row(one)["quantity"], 1.0);

    as("owner", {}, "biz-2");
    auto theirs = post("/orders/" + order + "/send-cancel-kot",
                       json{{"changes", json::array({json{{"item_id", one}, {"action", "cancel"}}})}}.dump());
    // For another business the order cannot be loaded, so the reply is 404 and none of the changes
    // is tried.
    EXPECT_EQ(theirs.status, 404u);
    EXPECT_EQ(error_of(theirs), "Failed to load order");
}

TEST_F(OrderLines, LinesOfAPaidBillCannotChange) {
    const std::string order = order_with({{"sent", 2, 10, 1, true}});
    const std::string sent = line_id(order, "sent");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) "
        "VALUES ('bill-p', 'biz-1', 'out-1', 'B1', '2025-03-01', 'paid')");
    // Only the bill is attached and the order's own status is left alone, so the refusals below
    // come from the bill being paid.
    run("UPDATE orders SET bill_id = 'bill-p' WHERE id = ?", order);
    EXPECT_EQ(put("/orders/" + order + "/items/" + sent, R"({"quantity":1})").status, 409u);
    EXPECT_EQ(del("/orders/" + order + "/items/" + sent).status, 409u);
    EXPECT_EQ(post("/orders/" + order + "/send-cancel-kot",
                   json{{"changes", json::array({json{{"item_id", sent}, {"action", "cancel"}}})}}.dump())
                  .status,
              409u);
    // None of the three refused requests touched the line.
    EXPECT_EQ(line_row(sent)["quantity"], 2.0);
    EXPECT_EQ(line_row(sent)["cancelled"], 0);
}

// --- Discounts, void, update and status -------------------------------------

TEST_F(Orders, DiscountsArePercentOrFixedAndClearingGivesTheCouponBack) {
    // A single line of 245.5, so ten percent falls on a whole paisa: 24.55.
    const std::string id = create({{"items", json::array({line("A", 1, 245.5)})}})["id"];
    const std::string path = "/orders/" + id + "/discount";
    struct Case {
        std::string type;
        double value;
        double amount;  // stored amount
        std::string stored_type;
    };
    // The type is compared exactly: with a capital letter the 10 is taken as a fixed amount. A
    // fixed 0.005 is rounded to 0.01 when stored, while discount_value keeps the number as sent.
    const std::vector<Case> cases{
        {"percent", 10, 24.55, "percent"},
        {"Percent", 10, 10, "Percent"},  // only "percent" is a percentage
        {"fixed", 0.005, 0.01, "fixed"},
        {"percent", 100, 245.5, "percent"},
    };
    // All cases run on the same order, so each discount must replace the one before and not add to
    // it.
    for (const Case& c : cases) {
        auto r = put(path, json{{"discount_type", c.type}, {"discount_amount", c.value}}.dump());
        ASSERT_EQ(r.status, 200u) << c.type << " " << r.body;
        auto order = json::parse(r.body);
        EXPECT_EQ(order["discount_amount"], c.amount) << c.type << " " << c.value;
        EXPECT_EQ(order["discount_value"], c.value);
        EXPECT_EQ(order["discount_type"], c.stored_type);
        EXPECT_EQ(order["total_amount"], orders::round2(245.5 - c.amount));
    }
    // The creation and the four discounts leave a single queued row for the order.
    EXPECT_EQ(outbox("order", id, "upsert"), 1);

    // Out of bounds: refused, the stored discount stays.
    for (const char* bad :
         {R"({"discount_type":"fixed","discount_amount":-50})", R"({"discount_type":"percent","discount_amount":150})",
          R"({"discount_type":"fixed","discount_amount":245.51})"}) {
        // The last of these is one paisa above the subtotal; exactly 245.5 was accepted above.
        EXPECT_EQ(put(path, bad).status, 400u) << bad;
    }
    // The amount is sent under the wrong name, so the required field is missing and the body is
    // refused as malformed.
    EXPECT_EQ(put(path, R"({"discount_type":"fixed","discount_value":5})").status, 422u);
    // The 100 percent discount from the last case is still stored.
    EXPECT_EQ(scalar<double>("SELECT discount_amount FROM orders WHERE id = ?", id), 245.5);

    // A coupon on the order: a new discount keeps it, clearing gives it back.
    run("INSERT INTO coupons (id, business_id, code, discount_type, discount_value, used_count) "
        "VALUES ('cp-1', 'biz-1', 'C1', 'fixed', 5, 1)");
    run("INSERT INTO coupon_redemptions (id, business_id, coupon_id, order_id, discount_amount) "
        "VALUES ('r1', 'biz-1', 'cp-1', ?, 5)",
        id);
    // Coupon and loyalty values are set directly, to give the clearing below something to take
    // off.
    run("UPDATE orders SET coupon_id = 'cp-1', coupon_code = 'C1', loyalty_points_redeemed = 40, "
        "loyalty_discount_amount = 4 WHERE id = ?",
        id);
    ASSERT_EQ(put(path, R"({"discount_type":"fixed","discount_amount":5})").status, 200u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT used_count FROM coupons WHERE id = 'cp-1'"), 1);
    // A fixed amount that rounds to 0 clears like DELETE.
    auto cleared = put(path, R"({"discount_type":"fixed","discount_amount":0.004})");
    ASSERT_EQ(cleared.status, 200u);
    auto order = json::parse(cleared.body);
    EXPECT_EQ(order["discount_type"], "fixed");
    EXPECT_EQ(order["discount_amount"], 0.0);
    // Clearing takes off the coupon and the loyalty points, lowers the coupon's use count from 1
    // to 0 and deletes the redemption row. The discount type sent with the request stays.
    EXPECT_FALSE(order.contains("coupon_id"));
    EXPECT_EQ(order["loyalty_points_redeemed"], 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT used_count FROM coupons WHERE id = 'cp-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM coupon_redemptions"), 0);

    // A count already at 0 stays there.
    run("UPDATE orders SET coupon_id = 'cp-1' WHERE id = ?", id);
    // The coupon is back on the order with its count at 0, so a plain subtraction would give -1.
    ASSERT_EQ(del(path).status, 200u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT used_count FROM coupons WHERE id = 'cp-1'"), 0);

    as("owner", {}, "biz-2");
    EXPECT_EQ(error_of(put(path, R"({"discount_type":"fixed","discount_amount":1})")), "Order not found");
    EXPECT_EQ(del(path).status, 404u);
}

// The discount of an order whose bill is paid is what was paid for: neither
// a new one nor taking it off changes the order or the bill.
TEST_F(Orders, APaidBillKeepsItsOrdersDiscount) {
    const std::string id = create({{"items", json::array({line("Thali", 1, 100)})}})["id"];
    const std::string path = "/orders/" + id + "/discount";
    ASSERT_EQ(put(path, R"({"discount_type":"fixed","discount_amount":10})").status, 200u);
    // The sums agree with the order as it stands: 100 less 10 is 90, paid in full.
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status, subtotal, "
        "discount_amount, total_amount, paid_amount) VALUES ('bill-p', 'biz-1', 'out-1', 'B1', '2025-03-01', 'paid', "
        "100, 10, 90, 90)");
    run("UPDATE orders SET bill_id = 'bill-p', status = 'paid' WHERE id = ?", id);
    run("DELETE FROM pending_sync");
    // Puts the order's discount and total and the bill's into one string, so a single comparison
    // catches a change in any of them.
    const auto money = [&] {
        return scalar(
                   "SELECT json_array(o.discount_type, o.discount_value, o.discount_amount, o.total_amount, "
                   "b.discount_amount, b.total_amount) FROM orders o JOIN bills b ON b.id = o.bill_id WHERE o.id = ?",
                   id)
            .value_or("<none>");
    };
    const std::string paid_for = money();

    // An amount of 0 clears the discount, so it is refused like the other two, as is the DELETE
    // after them.
    for (const char* body :
         {R"({"discount_type":"fixed","discount_amount":30})", R"({"discount_type":"percent","discount_amount":50})",
          R"({"discount_type":"fixed","discount_amount":0})"}) {
        auto r = put(path, body);
        EXPECT_EQ(r.status, 409u) << body << " " << r.body;
        EXPECT_EQ(r.body, R"({"error":"Bill already paid"})") << body;
    }
    auto removed = del(path);
    EXPECT_EQ(removed.status, 409u) << removed.body;
    EXPECT_EQ(removed.body, R"({"error":"Bill already paid"})");
    EXPECT_EQ(money(), paid_for);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // A bill not yet paid takes the change, and its sums follow.
    run("UPDATE bills SET status = 'partial' WHERE id = 'bill-p'");
    ASSERT_EQ(put(path, R"({"discount_type":"fixed","discount_amount":30})").status, 200u);
    // 100 - 30 = 70. Taking the discount off then brings the bill back to 100.
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM bills WHERE id = 'bill-p'"), 70.0);
    ASSERT_EQ(del(path).status, 200u);
    EXPECT_EQ(scalar<double>("SELECT total_amount FROM bills WHERE id = 'bill-p'"), 100.0);
}

TEST_F(Orders, VoidAppendsTheReasonToTheNotes) {
    const std::string id = create({{"items", json::array({line("A", 1, 10)})}})["id"];
    // The row queued by the creation is removed, so the one found later was queued by the void.
    run("DELETE FROM pending_sync");
    auto r = put("/orders/" + id + "/void", R"({"reason":"guest left"})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"message":"Order voided successfully","success":true})");
    EXPECT_EQ(scalar("SELECT notes FROM orders WHERE id = ?", id), "VOIDED: guest left");
    EXPECT_EQ(scalar("SELECT status FROM orders WHERE id = ?", id), "cancelled");
    EXPECT_EQ(outbox("order", id, "upsert"), 1);
    // An order already cancelled can be voided again. The empty reason still adds its own line
    // below the first, so earlier reasons are not lost.
    ASSERT_EQ(put("/orders/" + id + "/void", R"({"reason":""})").status, 200u);
    EXPECT_EQ(scalar("SELECT notes FROM orders WHERE id = ?", id), "VOIDED: guest left\nVOIDED: ");
    // The reason may be empty but has to be given.
    EXPECT_EQ(put("/orders/" + id + "/void", R"({})").status, 422u);
    as("owner", {}, "biz-2");
    EXPECT_EQ(error_of(put("/orders/" + id + "/void", R"({"reason":"x"})")), "Order not found");
}

TEST_F(Orders, UpdateChangesOnlyTheGivenFieldsAndStatusIsQueued) {
    run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('T1', 'biz-1', 'out-1', '1')");
    const std::string id = create({{"items", json::array()}})["id"];
    run("DELETE FROM pending_sync");
    // A null status counts as not given, so the order stays a draft while the table and the notes
    // change.
    auto r = put("/orders/" + id, R"({"table_id":"T1","notes":"window","status":null})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto order = json::parse(r.body);
    EXPECT_EQ(order["table_id"], "T1");
    EXPECT_EQ(order["notes"], "window");
    EXPECT_EQ(order["status"], "draft");
    EXPECT_EQ(rows("pending_sync"), 0);  // the plain update queues nothing
    // The table is looked up before it is stored, and an unknown one is refused with its own
    // message.
    auto no_table = put("/orders/" + id, R"({"table_id":"nope"})");
    EXPECT_EQ(no_table.status, 404u);
    EXPECT_EQ(error_of(no_table), "Table not found");
    EXPECT_EQ(put("/orders/nothing", R"({})").status, 404u);

    auto s = put("/orders/" + id + "/status", R"({"status":"on_hold"})");
    ASSERT_EQ(s.status, 200u);
    EXPECT_EQ(json::parse(s.body)["status"], "on_hold");
    // Unlike the plain update, the status change queues the order for sync.
    EXPECT_EQ(outbox("order", id, "upsert"), 1);
    EXPECT_EQ(put("/orders/nothing/status", R"({"status":"x"})").status, 404u);

    // A paired terminal changes only its own outlet's orders.
    pair_to("out-2");
    // The order still belongs to out-1 while the terminal is paired to out-2.
    EXPECT_EQ(error_of(put("/orders/" + id, R"({"notes":"x"})")), "OUTLET_NOT_THIS_TERMINAL");
    run("UPDATE orders SET outlet_id = 'out-2' WHERE id = ?", id);
    // After the move the order is the terminal's own. The outlet id in the body is trimmed before
    // it is compared and stored.
    EXPECT_EQ(json::parse(put("/orders/" + id, R"({"outlet_id":" out-2 "})").body)["outlet_id"], "out-2");
    // A terminal cannot hand its own order over to another outlet either.
    EXPECT_EQ(put("/orders/" + id, R"({"outlet_id":"out-1"})").status, 403u);
}

}  // namespace
}  // namespace plivon::staff_test
