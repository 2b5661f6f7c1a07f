// Held orders through the real server: holding a cart, the list and its
// views, resuming (shortages, retries, races), discarding, releasing and
// clearing, and the stock a live hold keeps from other tills.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "areas/held_orders/service.hpp"
#include "runtime/live_events.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::held_orders_test {
namespace {

using nlohmann::json;
using staff_test::error_of;

// Drives the held-order endpoints over HTTP and checks the replies together with the database
// rows, audit rows and live events they leave behind. SetUp seeds two outlets, two items of biz-1
// and one of biz-2, then signs in as the cashier; that identity applies to the requests that
// follow until a test signs in as someone else. Stock levels are written straight to the database,
// and expiry is reached by advancing the server's clock, so the expected times are exact. The
// cart_lines test stands apart: it calls the service function directly and needs no server.
class HeldOrders : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-2", .name = "Second"}});
        run("INSERT INTO items (id, business_id, name) VALUES ('sam', 'biz-1', 'Samosa')");
        run("INSERT INTO items (id, business_id, name) VALUES ('tea', 'biz-1', 'Tea')");
        run("INSERT INTO items (id, business_id, name) VALUES ('other-biz', 'biz-2', 'Elsewhere')");
        seed().staff({.id = "user-cashier", .name = "Asha", .code = "A1"});
        as("cashier");
    }

    // Signs as `sub` with `role` (and an explicit permission list when given),
    // at `outlet`.
    void as_person(const std::string& sub, const std::string& role, std::vector<std::string> permissions = {},
                   std::optional<std::string> outlet = std::string("out-1"), const std::string& business = "biz-1") {
        as({.role = role,
            .permissions = std::move(permissions),
            .business = business,
            .outlet = std::move(outlet),
            .sub = sub,
            .device = "dev-9"});
    }
    // Sets the counted stock of an item at out-1 only. The row id is derived from the item, so a
    // second call for the same item replaces the row instead of adding one. An item never passed
    // here has no level row, which the shortage test relies on for tea.
    void level(const std::string& item, double quantity) {
        run("INSERT OR REPLACE INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, "
            "updated_at) VALUES (?, 'biz-1', 'out-1', ?, ?, '2025-03-01T08:00:00Z')",
            "l-" + item, item, quantity);
    }
    test::HttpResponse hold(const json& body) { return post("/held-orders", body.dump()); }
    // Uses EXPECT because ASSERT needs a function that returns void. On failure it returns a null
    // json, so a caller that reads fields from it gets failed comparisons and not a crash.
    json hold_ok(const std::string& id, const json& cart) {
        auto r = hold({{"id", id}, {"customer_name", "Table 4"}, {"cart", cart}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.status == 201 ? r.json() : json();
    }
    test::HttpResponse resume(const std::string& id, const std::string& body = "") {
        return post("/held-orders/" + id + "/resume", body);
    }
    // Gives nullopt both when the item is not in the reply and when its entry has no "available"
    // field, so a comparison with a number fails in either case.
    std::optional<double> available(const std::string& item) {
        auto r = get("/items/availability");
        EXPECT_EQ(r.status, 200u) << r.body;
        for (const auto& a : r.json()) {
            if (a["item_id"] == item && a.contains("available")) return a["available"].get<double>();
        }
        return std::nullopt;
    }
    // A query that yields no value becomes -1, which cannot be mistaken for a true count of zero
    // rows.
    std::int64_t audit_rows(const std::string& action) {
        auto n = server_->pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE action = ?", action);
        return n ? *n : -1;
    }
    // Takes the quantity as json so that tests can also send values of the wrong type, such as the
    // text "2".
    static json line(const std::string& id, const json& quantity) { return {{"id", id}, {"quantity", quantity}}; }
};

// Calls the function without a server. The expected sums are 1 + 2.5 = 3.5 for sam, whose "void"
// flag makes no difference, and 0.5 for tea, whose negative, zero and text quantities are left out
// and do not lower the total. An entry without a text id is skipped too.
TEST(CartLines, SumsPerItemInFirstPlaceAndSkipsWhatDoesNotCount) {
    const json cart = json::parse(R"([
        {"id": "sam", "quantity": 1, "name": "Samosa"},
        {"id": "tea", "quantity": 0.5},
        {"id": "sam", "quantity": 2.5, "void": true},
        {"id": "tea", "quantity": -1},
        {"id": "tea", "quantity": 0},
        {"id": "tea", "quantity": "2"},
        {"quantity": 4},
        {"id": 7, "quantity": 4},
        "sam", 3, null])");
    const auto lines = held_orders::cart_lines(cart);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<std::string, double>{"sam", 3.5}));
    EXPECT_EQ(lines[1], (std::pair<std::string, double>{"tea", 0.5}));
    // A cart that is not an array gives no lines and does not throw.
    EXPECT_TRUE(held_orders::cart_lines(json::object()).empty());
}

TEST_F(HeldOrders, HoldingACartStoresOneLinePerItemAndKeepsItsStock) {
    level("sam", 10);
    // Subscribed before the hold is made, so the first two events read below are the ones that
    // hold caused.
    auto events = runtime::LiveEventChannel::subscribe(server_->state()->live_events);
    // The same item twice, another item between them and an unknown item
    // (free text): one row per known item, in cart order.
    auto view = hold_ok("h-1", json::array({line("sam", 1), line("tea", 2), line("ghost", 5), line("sam", 2.5),
                                            line("sam", -4)}));
    // The cart in the reply keeps its five entries as sent, while the item rows are reduced to
    // two: sam with 1 + 2.5 = 3.5, its -4 skipped, and tea with 2. The ghost line stays in the
    // cart but gets no row, because no such item exists.
    EXPECT_EQ(view["id"], "h-1");
    EXPECT_EQ(view["held_by"], "user-cashier");
    EXPECT_EQ(view["held_by_name"], "Asha");
    EXPECT_EQ(view["held_at"], "2025-03-01T09:15:02.123Z");
    EXPECT_EQ(view["keeps_stock_until"], "2025-03-01T09:30:02.123Z");  // 15 minutes without a setting
    EXPECT_EQ(view["keeps_stock"], true);
    EXPECT_EQ(view["seconds_left"], 899);  // stored to the millisecond: 899.9998 s, truncated
    EXPECT_EQ(view["mine"], true);
    EXPECT_EQ(view["can_release"], true);
    EXPECT_EQ(view["can_discard"], true);
    EXPECT_EQ(view["customer_id"], nullptr);
    EXPECT_EQ(view["cart"].size(), 5u);
    // The inner ORDER BY rowid reads the rows in the order they were inserted, which is how the
    // test sees that cart order was kept.
    EXPECT_EQ(scalar("SELECT group_concat(item_id || '=' || quantity, ' ') FROM "
                     "(SELECT item_id, quantity FROM held_order_items WHERE held_order_id = 'h-1' ORDER BY rowid)"),
              "sam=3.5 tea=2.0");

    // The business's tills are told to refresh their items.
    auto first = events.try_recv();
    auto second = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(first));
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(second));
    EXPECT_EQ(std::get<runtime::LiveEvent>(first).kind, runtime::LiveEvent::Kind::entities_changed);
    EXPECT_EQ(std::get<runtime::LiveEvent>(second).target, "items");
    EXPECT_EQ(std::get<runtime::LiveEvent>(second).business_id, "biz-1");

    // Other tills see 3.5 of the 10 held.
    EXPECT_EQ(available("sam"), 6.5);

    // The same body again answers the stored hold; nothing new is written.
    auto again = hold({{"id", "h-1"}, {"customer_name", "Table 4"}, {"cart", json::array({line("tea", 9)})}});
    // This cart differs from the first, a single tea line of 9, yet five entries come back: for a
    // hold this till already has, the id decides and the new cart is ignored.
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.json()["cart"].size(), 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items"), 2);
    // Both events of the first hold were taken off above, so an empty channel here shows that the
    // repeat announced nothing.
    EXPECT_TRUE(std::holds_alternative<runtime::LiveEventChannel::Empty>(events.try_recv()));

    // The same id from a till of another outlet is not that till's cart: it
    // is refused, not answered with this outlet's hold.
    as_person("user-cashier", "cashier", {}, std::string("out-2"));
    // The person is still user-cashier and only the outlet has changed, so being the holder is not
    // enough to get the stored hold back.
    auto elsewhere = hold({{"id", "h-1"}, {"customer_name", "Bar"}, {"cart", json::array({line("tea", 1)})}});
    EXPECT_EQ(elsewhere.status, 409u) << elsewhere.body;
    EXPECT_EQ(error_of(elsewhere), "HELD_ORDER_EXISTS");
    EXPECT_EQ(scalar("SELECT outlet_id FROM held_orders WHERE id = 'h-1'"), "out-1");
}

TEST_F(HeldOrders, BadHoldsAreRefusedWholeAndWriteNothing) {
    // Belongs to another business and outlet. It serves as the id that collides, and it is the one
    // row expected in held_orders after the refused requests.
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('taken', 'biz-2', 'out-x', 'x', '[]', '2025-03-01T09:00:00.000Z', '2025-03-01T09:15:00.000Z')");
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string error;
    };
    // Bodies are raw text because some of them, such as the one with NaN, could not be built as a
    // json value. The last case differs from the ghost item elsewhere in these tests: an id that
    // no business has is accepted as free text, but an id that belongs to another business refuses
    // the whole hold.
    const std::vector<Case> cases = {
        {"empty cart", R"({"customer_name":"A","cart":[]})", 400, "EMPTY_CART"},
        {"object cart", R"({"customer_name":"A","cart":{}})", 400, "EMPTY_CART"},
        {"null cart", R"({"customer_name":"A","cart":null})", 400, "EMPTY_CART"},
        {"cart tested before the id", R"({"id":"taken","customer_name":"A","cart":[]})", 400, "EMPTY_CART"},
        {"id of another business", R"({"id":"taken","customer_name":"A","cart":[{"id":"sam","quantity":1}]})", 409,
         "HELD_ORDER_EXISTS"},
        {"NaN is no JSON", R"({"customer_name":"A","cart":[{"id":"sam","quantity":NaN}]})", 400, ""},
        {"a number out of range", R"({"customer_name":"A","cart":[{"id":"sam","quantity":1e999}]})", 400, ""},
        {"no customer name", R"({"cart":[{"id":"sam","quantity":1}]})", 422, ""},
        {"an item of another business", R"({"customer_name":"A","cart":[{"id":"other-biz","quantity":1}]})", 404,
         "Item not found"},
    };
    for (const Case& c : cases) {
        auto r = post("/held-orders", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // Cases that give no error text are checked by status alone.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.what;
        }
    }
    // Picks the case with the id of another business by its position, so a case added or moved
    // before it would change which body is sent here.
    auto conflict = post("/held-orders", cases[4].body);
    EXPECT_EQ(conflict.json()["message"], "This held order is already on the till.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 1);
    // Zero item rows show that a refused hold leaves no part of itself behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items"), 0);

    // Lines that take nothing still make a hold, one without stock.
    auto none = hold({{"customer_name", "B"},
                      {"customer_id", ""},
                      {"id", std::string(65, 'x')},
                      {"cart", json::array({line("sam", 0), line("sam", "2"), line("ghost", 1)})}});
    // The cart is not empty, so it passes the EMPTY_CART test although none of its lines takes
    // stock: a zero quantity, a text quantity and an unknown item. The 65-character id is not
    // used; the hold gets one of 36 characters instead.
    ASSERT_EQ(none.status, 201u) << none.body;
    EXPECT_EQ(none.json()["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(none.json()["customer_id"], nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items"), 0);

    // Without an outlet nothing is read or written.
    as_person("user-cashier", "cashier", {}, std::string(""));
    auto no_outlet = hold({{"customer_name", "C"}, {"cart", json::array({line("sam", 1)})}});
    EXPECT_EQ(no_outlet.status, 400u);
    EXPECT_EQ(error_of(no_outlet), "OUTLET_REQUIRED");
    EXPECT_EQ(no_outlet.json()["message"], "Select an outlet before holding an order.");
    // The two rows are the seeded one and the hold without stock made just above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 2);
}

TEST_F(HeldOrders, HoldTimesComeFromTheTillOnlyBackwardsAndTheKeepSetting) {
    // The spaces around 45 are deliberate: the value must still be read as 45 minutes.
    run("INSERT INTO settings (id, business_id, key, value) VALUES ('s1', 'biz-1', 'held_order_keep_minutes', "
        "' 45 ')");
    // The till claims a time an hour ahead, so the server's own time is stored instead:
    // 09:15:02.123 plus 45 minutes gives 10:00:02.123. The cart [1] is enough here, since it is
    // not empty and its entry takes no stock.
    auto ahead = hold({{"customer_name", "A"}, {"held_at", "2025-03-01T10:15:02Z"}, {"cart", json::array({1})}});
    ASSERT_EQ(ahead.status, 201u) << ahead.body;
    EXPECT_EQ(ahead.json()["held_at"], "2025-03-01T09:15:02.123Z");
    EXPECT_EQ(ahead.json()["keeps_stock_until"], "2025-03-01T10:00:02.123Z");

    run("UPDATE settings SET value = '\"30.0\"'");  // a text that is no whole number: 15
    // A time in the past is kept and turned into UTC: 10:00 at +01:00 is 09:00Z. Fifteen minutes
    // from there end at 09:15:00, about two seconds before the server's present time, so this hold
    // never keeps stock.
    auto back = hold({{"customer_name", "B"}, {"held_at", "2025-03-01T10:00:00+01:00"}, {"cart", json::array({1})}});
    ASSERT_EQ(back.status, 201u) << back.body;
    EXPECT_EQ(back.json()["held_at"], "2025-03-01T09:00:00.000Z");
    EXPECT_EQ(back.json()["keeps_stock_until"], "2025-03-01T09:15:00.000Z");
    EXPECT_EQ(back.json()["keeps_stock"], false);  // created already expired
}

TEST_F(HeldOrders, AHoldKeepsStockFromOtherTillsUntilItExpires) {
    level("sam", 3);
    // Of the 3 in stock the hold takes 2, which leaves 1 for others. That is why the manager's
    // order for 2 is refused below, although the counted level itself is still 3.
    hold_ok("h-1", json::array({line("sam", 2)}));
    EXPECT_EQ(available("sam"), 1.0);

    // Another till's order for 2 is refused while the hold keeps them.
    as("manager");
    const json order = {
        {"items", json::array({{{"item_id", "sam"}, {"item_name", "Samosa"}, {"quantity", 2}, {"unit_price", 10}}})}};
    auto refused = post("/orders", order.dump());
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(error_of(refused), "ITEM_UNAVAILABLE");

    // 15 minutes later the hold keeps nothing, and the order goes through.
    server_->clock().advance(std::chrono::minutes(15));
    EXPECT_EQ(available("sam"), 3.0);
    auto taken = post("/orders", order.dump());
    EXPECT_EQ(taken.status, 201u) << taken.body;
}

TEST_F(HeldOrders, ListingShowsTheOutletsHoldsAsEachCallerMaySeeThem) {
    hold_ok("h-old", json::array({line("sam", 1)}));
    // Separates the two hold times, so that the order of the list, newest first, can be checked.
    server_->clock().advance(std::chrono::seconds(10));
    hold_ok("h-new", json::array({line("tea", 1)}));
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h-2', 'biz-1', 'out-2', 'x', 'not json', '2025-03-01T09:00:00.000Z', '2025-03-01T09:40:00.000Z')");
    // Inserted after both holds were made, so the list request that follows is the call that
    // purges it. It was resumed on the previous day at 09:15:00, which is a little more than 24
    // hours before the clock's present time.
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until, "
        "resumed_at) VALUES ('gone', 'biz-2', 'out-9', 'x', '[]', '2025-02-27T09:00:00.000Z', "
        "'2025-02-27T09:15:00.000Z', '2025-02-28T09:15:00.000Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('gone', 'x', 1)");

    auto mine = get("/held-orders");
    ASSERT_EQ(mine.status, 200u) << mine.body;
    // Two rows and not three: h-2 belongs to the same business but to out-2, so it is not listed
    // for a till at out-1.
    ASSERT_EQ(mine.json().size(), 2u);
    EXPECT_EQ(mine.json()[0]["id"], "h-new");
    EXPECT_EQ(mine.json()[1]["id"], "h-old");
    // A hold resumed over a day ago is purged, whatever its business.
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders WHERE id = 'gone'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items WHERE held_order_id = 'gone'"), 0);

    // A colleague without holds:release may neither release nor discard.
    as_person("user-waiter", "waiter", {"orders:create"});
    auto theirs = get("/held-orders").json()[0];
    EXPECT_EQ(theirs["mine"], false);
    EXPECT_EQ(theirs["can_release"], false);
    EXPECT_EQ(theirs["can_discard"], false);
    as_person("user-boss", "owner");
    // The owner role gets the right to release from the role itself, since no permission list is
    // passed here.
    EXPECT_EQ(get("/held-orders").json()[0]["can_release"], true);

    // A stored cart that is not JSON is shown as [].
    as_person("user-cashier", "cashier", {}, std::string("out-2"));
    EXPECT_EQ(get("/held-orders").json()[0]["cart"], json::array());
}

TEST_F(HeldOrders, ResumingALiveHoldMarksItAndWritesOneAuditRow) {
    as_person("user-cashier", "cashier");  // on device dev-9
    level("sam", 1);
    // Holding 3 with only 1 in stock is accepted. A shortage matters only once the hold has
    // stopped keeping stock, so this resume succeeds with an empty "short" and without
    // accept_short.
    hold_ok("h-1", json::array({line("sam", 3)}));
    auto r = resume("h-1", R"({"resume_key":"press-1"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json reply = r.json();
    EXPECT_EQ(reply["resumed"], true);
    EXPECT_EQ(reply["short"], json::array());  // a live hold cannot be short
    EXPECT_FALSE(reply.contains("stopped_keeping_stock_at"));
    EXPECT_EQ(reply["held_order"]["keeps_stock"], true);  // as read before the mark
    EXPECT_EQ(scalar("SELECT resume_short FROM held_orders WHERE id = 'h-1'"), "[]");
    EXPECT_EQ(scalar("SELECT resumed_at FROM held_orders WHERE id = 'h-1'"), "2025-03-01T09:15:02.123Z");
    EXPECT_EQ(audit_rows("held_order_resumed"), 1);
    // The cart is recorded as it was sent, with quantity 3, whereas a cleared hold is recorded
    // from its item rows and shows quantities such as 1.0.
    EXPECT_EQ(scalar("SELECT changes FROM audit_log WHERE action = 'held_order_resumed'"),
              R"({"cart":[{"id":"sam","quantity":3}],"customer_name":"Table 4","held_by_name":"Asha","short":[]})");
    EXPECT_EQ(scalar("SELECT device_id FROM audit_log WHERE action = 'held_order_resumed'"), "dev-9");
    // Gone from the list, and it keeps no stock.
    EXPECT_EQ(get("/held-orders").json(), json::array());
    // The full level of 1 is available again, so the 3 that were held no longer count against it.
    EXPECT_EQ(available("sam"), 1.0);
}

TEST_F(HeldOrders, ResumingAShortHoldNeedsTheShortageAccepted) {
    level("sam", 1);
    level("tea", 10);
    // Only sam can be short: 3 are held and 1 is left. Tea has 10 for the 1 that is held, so it
    // must not appear in the reply.
    hold_ok("h-1", json::array({line("tea", 1), line("sam", 3)}));
    server_->clock().advance(std::chrono::minutes(20));  // expired

    auto refused = resume("h-1");  // no body: accept_short false
    // A refusal for shortage is a normal answer with status 200, so a caller has to read "resumed"
    // to know whether it got the cart.
    ASSERT_EQ(refused.status, 200u) << refused.body;
    EXPECT_EQ(refused.json()["resumed"], false);
    EXPECT_EQ(refused.json()["stopped_keeping_stock_at"], "2025-03-01T09:30:02.123Z");
    EXPECT_EQ(refused.json()["short"], json::parse(R"([{"item_id":"sam","name":"Samosa","held":3.0,"can_sell":1.0}])"));
    EXPECT_EQ(get("/held-orders").json().size(), 1u);  // still there, unchanged
    EXPECT_EQ(audit_rows("held_order_resumed"), 0);

    auto taken = resume("h-1", R"({"accept_short":true,"resume_key":"k1"})");
    ASSERT_EQ(taken.status, 200u) << taken.body;
    EXPECT_EQ(taken.json()["resumed"], true);
    EXPECT_EQ(taken.json()["short"], refused.json()["short"]);
    // The shortage is stored with the hold, and this is what a later retry can be answered from
    // once the hold is marked as resumed.
    EXPECT_EQ(scalar("SELECT resume_short FROM held_orders WHERE id = 'h-1'"),
              R"([{"item_id":"sam","name":"Samosa","held":3.0,"can_sell":1.0}])");
    EXPECT_EQ(audit_rows("held_order_resumed"), 1);

    // A retry of that press five minutes later gets the stored answer; the
    // same key from another person, or after ten minutes, gets 404.
    server_->clock().advance(std::chrono::minutes(5));
    // The retry leaves out accept_short and still succeeds, because the key matches a resume that
    // has already been done and the shortage is not judged again.
    auto retry = resume("h-1", R"({"resume_key":"k1"})");
    ASSERT_EQ(retry.status, 200u) << retry.body;
    EXPECT_EQ(retry.json()["resumed"], true);
    EXPECT_EQ(retry.json()["short"], refused.json()["short"]);
    EXPECT_FALSE(retry.json().contains("stopped_keeping_stock_at"));
    // Another key or no key at all is not a retry, so the hold counts as gone.
    EXPECT_EQ(error_of(resume("h-1", R"({"resume_key":"k2"})")), "HELD_ORDER_NOT_FOUND");
    EXPECT_EQ(error_of(resume("h-1")), "HELD_ORDER_NOT_FOUND");
    as_person("user-other", "cashier");
    auto stranger = resume("h-1", R"({"resume_key":"k1"})");
    EXPECT_EQ(stranger.status, 404u);
    EXPECT_EQ(stranger.json()["message"], "This held order is no longer there.");
    as("cashier");
    // Together with the five minutes above, this makes eleven minutes since the resume, past the
    // ten in which a retry is answered. Signing in as the first person again leaves the time as
    // the only reason for the 404.
    server_->clock().advance(std::chrono::minutes(6));
    EXPECT_EQ(resume("h-1", R"({"resume_key":"k1"})").status, 404u);
    EXPECT_EQ(audit_rows("held_order_resumed"), 1);
}

TEST_F(HeldOrders, ShortageRulesForFinishedOversoldAndUncountedItems) {
    run("INSERT INTO items (id, business_id, name, allow_oversell) VALUES ('over', 'biz-1', 'Over', 1)");
    run("INSERT INTO items (id, business_id, name, allow_oversell) VALUES ('fin', 'biz-1', 'Fin', 1)");
    level("over", 0);
    level("fin", 50);
    level("sam", -2);
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s1', 'biz-1', 'out-1', 'fin', '2025-03-01', 0)");
    // Each line tests one rule. "over" may be oversold, so 5 held against a level of 0 is not
    // short. Tea has no level row and is not counted. "fin" may be oversold and has 50, but is
    // marked out of stock for the day, which overrides both. Sam stands at -2, which is reported
    // as 0 that can be sold. The reply keeps cart order.
    hold_ok("h-1", json::array({line("over", 5), line("tea", 5), line("fin", 1), line("sam", 1)}));
    // Releases the hold in the database without moving the clock. The reply must then give this
    // release time as the moment it stopped keeping stock, not the later end of its 15 minutes.
    run("UPDATE held_orders SET released_at = '2025-03-01T09:16:00.000Z'");
    auto r = resume("h-1");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["stopped_keeping_stock_at"], "2025-03-01T09:16:00.000Z");
    EXPECT_EQ(r.json()["short"], json::parse(R"([{"item_id":"fin","name":"Fin","held":1.0,"can_sell":0.0},
                                                 {"item_id":"sam","name":"Samosa","held":1.0,"can_sell":0.0}])"));
}

TEST_F(HeldOrders, TwoResumesAtOnceWithOneKeyWriteOneAuditRow) {
    hold_ok("h-1", json::array({line("sam", 1)}));
    hold_ok("h-2", json::array({line("sam", 1)}));
    const auto token = [&](const std::string& sub) { return this->token({.role = "cashier", .sub = sub}); };
    // Same person, same key: both get the one answer. Different keys: one
    // 200 and one 404.
    struct Press {
        // One request and its outcome. Each thread writes only to its own element, and the results
        // are read after the joins, so no lock is needed.
        std::string hold, sub, key;
        unsigned status = 0;
        json body;
    };
    std::vector<Press> presses = {{"h-1", "user-cashier", "k"},
                                  {"h-1", "user-cashier", "k"},
                                  {"h-2", "user-cashier", "a"},
                                  {"h-2", "user-cashier", "b"}};
    std::vector<std::thread> threads;
    threads.reserve(presses.size());
    for (Press& p : presses) {
        // The token is made in the capture, which runs on the main thread before the new thread
        // starts, so the fixture is not asked for tokens from several threads at once. The
        // reference to p stays valid because the vector is not resized while the threads run.
        threads.emplace_back([&, bearer = token(p.sub)] {
            test::HttpClient c(server_->port());
            c.set_bearer(bearer);
            auto r = c.post_json("/api/v1/held-orders/" + p.hold + "/resume", json{{"resume_key", p.key}}.dump());
            p.status = r.status;
            // Parsing with exceptions turned off matters here: an exception that left the thread's
            // function would end the whole test program, whereas a bad body just gives a discarded
            // value.
            p.body = json::parse(r.body, nullptr, false);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(presses[0].status, 200u) << presses[0].body;
    EXPECT_EQ(presses[1].status, 200u) << presses[1].body;
    EXPECT_EQ(presses[0].body["resumed"], true);
    EXPECT_EQ(presses[1].body["resumed"], true);
    EXPECT_EQ(presses[0].body["short"], presses[1].body["short"]);
    // Which of the two keys wins depends on timing, so the sum is compared: 200 + 404 in either
    // order.
    EXPECT_EQ(presses[2].status + presses[3].status, 200u + 404u);
    // A single row for h-1 shows that the second 200 was a repeated answer and not a second
    // resume.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'h-1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'h-2'"), 1);
}

TEST_F(HeldOrders, ReleasingNeedsTheHolderOrHoldsRelease) {
    level("sam", 5);
    hold_ok("h-1", json::array({line("sam", 4)}));
    EXPECT_EQ(available("sam"), 1.0);

    // A colleague whose permissions lack holds:release is refused.
    as_person("user-waiter", "waiter", {"orders:create", "menu:view"});
    auto refused = post("/held-orders/h-1/release", "");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.json(), json::parse(R"({"error":"Insufficient permissions","required":["holds:release"],
                                              "required_label":"Release other staff's held orders"})"));
    // The refusal must leave no trace: the hold is still unreleased and still keeps 4 of the 5.
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders WHERE released_at IS NULL"), 1);
    EXPECT_EQ(available("sam"), 1.0);

    // With it the hold is released at once and stays listed.
    as_person("user-waiter", "waiter", {"orders:create", "menu:view", "holds:release"});
    auto released = post("/held-orders/h-1/release", "");
    ASSERT_EQ(released.status, 200u) << released.body;
    EXPECT_EQ(released.json()["keeps_stock"], false);
    EXPECT_EQ(released.json()["released_at"], "2025-03-01T09:15:02.123Z");
    EXPECT_EQ(released.json()["can_release"], false);
    EXPECT_EQ(available("sam"), 5.0);
    // A released hold gives up its stock but not its cart, so it can still be listed and resumed.
    EXPECT_EQ(get("/held-orders").json().size(), 1u);

    // Releasing a hold that keeps nothing changes nothing, even for a
    // caller who could not release it.
    as_person("user-chef", "waiter", {"orders:create"});
    auto again = post("/held-orders/h-1/release", "");
    EXPECT_EQ(again.status, 200u) << again.body;
    // The first releaser's name stays, which shows that the second call did not write over the
    // release.
    EXPECT_EQ(scalar("SELECT released_by FROM held_orders"), "user-waiter");
}

TEST_F(HeldOrders, OnlyTheHolderDiscards) {
    hold_ok("h-1", json::array({line("sam", 1)}));
    // An owner may release a colleague's hold, as the listing test shows, but discarding would
    // lose the cart and is refused even for that role.
    as_person("user-boss", "owner");
    auto owner = del("/held-orders/h-1");
    EXPECT_EQ(owner.status, 403u);
    EXPECT_EQ(error_of(owner), "NOT_YOUR_HELD_ORDER");
    EXPECT_EQ(owner.json()["message"], "Only the person who held this order can discard it.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 1);

    as("cashier");
    server_->clock().advance(std::chrono::hours(1));  // expired holds can be discarded too
    EXPECT_EQ(del("/held-orders/h-1").status, 204u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 0);
    // Discarding has to take the item rows along with the hold.
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items"), 0);
    EXPECT_EQ(error_of(del("/held-orders/h-1")), "HELD_ORDER_NOT_FOUND");
}

TEST_F(HeldOrders, ClearingNeedsConfirmationAndAuditsEachListedHold) {
    hold_ok("h-1", json::array({line("sam", 1), line("tea", 2)}));
    hold_ok("h-2", json::array({line("sam", 1)}));
    hold_ok("h-3", json::array({line("sam", 1)}));
    // Leaves h-3 in the table as a resumed hold, so that the clear below meets a hold that is no
    // longer live.
    ASSERT_EQ(resume("h-3").status, 200u);
    // Clears the holder's id but leaves the stored name, so the audit row below has a null
    // "held_by" next to "Asha".
    run("UPDATE held_orders SET held_by = NULL WHERE id = 'h-2'");
    as("manager");
    // Only the JSON value true confirms; a missing body, false and the text "true" are refused
    // alike.
    for (const char* body : {"", R"({"confirm":false,"ids":["h-1"]})", R"({"confirm":"true","ids":["h-1"]})"}) {
        auto r = post("/held-orders/clear", body);
        EXPECT_EQ(r.status, 400u) << body;
        EXPECT_EQ(error_of(r), "CONFIRMATION_REQUIRED") << body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 3);

    // Five ids give two cleared holds: h-1 counts once although it is named twice, h-2 counts, h-3
    // was already resumed and "nope" does not exist. Neither of the last two makes the request
    // fail.
    auto r = post("/held-orders/clear", R"({"confirm":true,"ids":["h-1","h-2","h-1","h-3","nope"]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"cleared":2})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_orders"), 0);  // the resumed one purged, uncounted
    EXPECT_EQ(count("SELECT COUNT(*) FROM held_order_items"), 0);
    // One row for each counted hold, so the repeated h-1 and the purged h-3 add none.
    EXPECT_EQ(audit_rows("held_order_cleared"), 2);
    EXPECT_EQ(scalar("SELECT changes FROM audit_log WHERE entity_id = 'h-1' AND action = 'held_order_cleared'"),
              R"({"customer_name":"Table 4","held_at":"2025-03-01T09:15:02.123Z","held_by":"user-cashier",)"
              R"("held_by_name":"Asha","items":[{"item_id":"sam","quantity":1.0},{"item_id":"tea","quantity":2.0}]})");
    EXPECT_EQ(scalar("SELECT changes FROM audit_log WHERE entity_id = 'h-2'"),
              R"({"customer_name":"Table 4","held_at":"2025-03-01T09:15:02.123Z","held_by":null,)"
              R"("held_by_name":"Asha","items":[{"item_id":"sam","quantity":1.0}]})");
}

}  // namespace
}  // namespace plivon::held_orders_test
