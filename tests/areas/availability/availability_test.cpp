// The availability resolver and the held quantities, run against the real
// server's database.

#include <gtest/gtest.h>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "areas/availability/service.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::availability_test {
namespace {

using availability::AvailabilityMap;
using availability::AvailabilityRow;
using availability::ItemAvailability;

// Writes stock marks, counts, orders, bills and held orders as plain rows, then checks what the
// resolver and the held-quantity readers make of them. The two AvailabilityRules tests feed values
// straight into the pure functions, while the fixture tests go through a pooled connection. Those
// start from the same few items and change rows step by step, so later expectations in a test rest
// on the rows left by earlier ones. The day below has to agree with the dates written out in the
// SQL and with the day of the server's clock, because marks, orders and payments are judged
// against them.
constexpr const char* kToday = "2025-03-01";

// Shared items and row writers for the database tests. The helpers write to business biz-1, and
// those for levels and orders to outlet out-1.
class Availability : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlet({});
        for (const char* id : {"a", "b", "daily", "recipe"}) {
            run("INSERT INTO items (id, business_id, name) VALUES (?, 'biz-1', ?)", std::string(id), std::string(id));
        }
        // Marks and orders of a daily item count for their own day only, which is why one item
        // needs the flag.
        run("UPDATE items SET daily_item = 1 WHERE id = 'daily'");
        run("INSERT INTO items (id, business_id, name) VALUES ('flour', 'biz-1', 'Flour')");
        // This ingredient row is what makes "recipe" an item made from a recipe, so lines ordering
        // it hold no stock of their own.
        run("INSERT INTO item_ingredients (id, business_id, item_id, ingredient_id, quantity) "
            "VALUES ('r1', 'biz-1', 'recipe', 'flour', 1)");
    }

    // Reads the whole list, since no item ids are passed. A failed read is recorded as a test
    // failure and gives an empty map, so the caller's checks still run. Passing nullopt asks as a
    // caller without an outlet.
    AvailabilityMap resolve(const std::optional<std::string>& outlet = std::string("out-1")) {
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn.has_value());
        auto map = availability::resolve_item_availability(conn->get(), outlet, "biz-1", kToday, std::nullopt);
        EXPECT_TRUE(map.has_value()) << (map ? "" : map.error().text());
        return map ? *map : AvailabilityMap{};
    }
    // What is held of the items, read for them; the read of every item at
    // once must say the same of each of them.
    availability::HeldMap held(const std::vector<std::string>& ids) {
        // Both readers use this connection and the same clock, so no time-dependent row should
        // count for one and not for the other.
        auto conn = server_->pool().acquire();
        auto map = availability::held_quantities_for_day(conn->get(), "biz-1", "out-1", ids, kToday,
                                                         server_->clock().now());
        EXPECT_TRUE(map.has_value()) << (map ? "" : map.error().text());
        auto every = availability::held_quantities_of_outlet(conn->get(), "biz-1", "out-1", kToday,
                                                             server_->clock().now());
        EXPECT_TRUE(every.has_value()) << (every ? "" : every.error().text());
        if (map && every) {
            for (const std::string& id : ids) {
                const auto listed = map->find(id);
                const auto all = every->find(id);
                // An item that holds nothing may be absent or listed with 0, so absence is read as
                // 0 on both sides before the exact comparison.
                EXPECT_EQ(listed == map->end() ? 0.0 : listed->second, all == every->end() ? 0.0 : all->second) << id;
            }
        }
        return map ? *map : availability::HeldMap{};
    }
    // The row id comes from the item, so a second call for the same item replaces its count. The
    // default stamp is a real time on the tested day; an epoch stamp would make the row a
    // placeholder.
    void level(const std::string& item, double quantity, const std::string& stamp = "2025-03-01T08:00:00Z") {
        run("INSERT OR REPLACE INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, "
            "updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?, ?)",
            "l-" + item, item, quantity, stamp);
    }
    // A nullopt outlet is stored as NULL, which makes the mark business-wide. An in_stock of 0
    // says the item is finished, 1 says it is there. Each id must be new, as the insert does not
    // replace.
    void mark(const std::string& id, const std::string& item, const std::optional<std::string>& outlet,
              const std::string& date, int in_stock) {
        run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) VALUES (?, 'biz-1', ?, ?, ?, "
            "?)",
            id, outlet, item, date, in_stock);
    }
    // Adds one line, creating its order on first use. The line's time is fixed at 09:00:00, so a
    // stock count stamped later than that outdates it.
    void order_line(const std::string& id, const std::string& item, double quantity, const std::string& order = "o1") {
        // An order that already exists is left as it is, so several lines can share it, and a
        // status or bill set on it in between is not reset.
        run("INSERT OR IGNORE INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
            "VALUES (?, 'biz-1', 'out-1', ?, 'open', '2025-03-01')",
            order, order);
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', ?, ?, 'x', ?, '2025-03-01 09:00:00')",
            id, order, item, quantity);
    }
};

TEST(AvailabilityRules, BuildAndFinalize) {
    // The fields are the item id, the manual mark, the counted quantity and the item's own
    // oversell choice; nullopt means nothing was said.
    const std::vector<AvailabilityRow> rows = {
        {"manual", 0, 12.0, std::nullopt},
        {"flagged-ok", 1, std::nullopt, std::nullopt},
        {"empty", std::nullopt, 0.0004, std::nullopt},
        {"own-no", std::nullopt, 0.0, 0},
        {"own-yes", std::nullopt, -1.0, 2},
        {"rounded", std::nullopt, 2.4567, std::nullopt},
    };
    // Both business settings are tried, and only "empty" may change with them: the other rows are
    // settled by a mark, by a positive count or by the item's own choice.
    for (bool business : {false, true}) {
        auto map = availability::build_availability_map(rows, business);
        EXPECT_EQ(map["manual"].reason, "manual");
        EXPECT_FALSE(map["manual"].in_stock);
        // The mark takes the item off sale but leaves its count of 12 visible.
        EXPECT_EQ(map["manual"].available, 12.0);
        EXPECT_TRUE(map["flagged-ok"].in_stock);
        EXPECT_FALSE(map["flagged-ok"].quantity);
        // Quantities are rounded to three decimals, so 0.0004 becomes 0 and the item counts as
        // empty.
        EXPECT_EQ(map["empty"].quantity, 0.0);
        EXPECT_EQ(map["empty"].reason, "quantity");
        EXPECT_EQ(map["empty"].in_stock, business);  // the business setting decides
        EXPECT_FALSE(map["own-no"].in_stock);         // the item's own 0 wins
        EXPECT_TRUE(map["own-yes"].in_stock);         // 2 counts as true...
        EXPECT_EQ(map["own-yes"].reason, "quantity");  // ...and keeps the reason
        EXPECT_EQ(map["rounded"].quantity, 2.457);
    }
    // Held quantities: a negative one counts as 0; items without a count keep 0.
    auto map = availability::build_availability_map(rows, false);
    // For "rounded", 2.457 less the 2.0 held leaves 0.457 available. "flagged-ok" has no count to
    // subtract from, so its 5.0 is dropped.
    availability::apply_held_quantities(map, {{"rounded", 2.0}, {"flagged-ok", 5.0}, {"empty", -3.0}, {"ghost", 1.0}});
    EXPECT_EQ(map["rounded"].held, 2.0);
    EXPECT_EQ(map["rounded"].available, 0.457);
    EXPECT_EQ(map["flagged-ok"].held, 0.0);
    EXPECT_FALSE(map["flagged-ok"].available);
    EXPECT_EQ(map["empty"].held, 0.0);
    // A held quantity for an item outside the map must not add that item to the list.
    EXPECT_FALSE(map.contains("ghost"));
}

TEST(AvailabilityRules, SettingValuesAndKeepMinutes) {
    using availability::allow_negative_stock_value;
    // Blanks around the value are ignored, but the word must be exactly lower-case true. A quoted
    // JSON string or an absent setting means no.
    EXPECT_TRUE(allow_negative_stock_value(" true "));
    EXPECT_TRUE(allow_negative_stock_value("true"));
    EXPECT_FALSE(allow_negative_stock_value("TRUE"));
    EXPECT_FALSE(allow_negative_stock_value("\"true\""));
    EXPECT_FALSE(allow_negative_stock_value("false"));
    EXPECT_FALSE(allow_negative_stock_value(std::nullopt));

    using availability::parse_keep_minutes;
    using J = nlohmann::json;
    EXPECT_EQ(parse_keep_minutes(J("+15")), 15);
    // Numbers may be written as floats if they are whole, whereas the text "1e3" is refused below:
    // text takes only digits with an optional plus sign.
    EXPECT_EQ(parse_keep_minutes(J(1e3)), 1000);
    EXPECT_EQ(parse_keep_minutes(J(30.0)), 30);
    EXPECT_EQ(parse_keep_minutes(J("0000000000000000000000015")), 15);
    // The two huge values guard against wrap-around: the text does not fit in 64 bits, and the
    // number is the largest unsigned 64-bit value, which would turn into -1 if cast to a signed
    // one. 1440.5 must be refused, not cut to 1440.
    for (const J& bad : {J("-5"), J(""), J("1e3"), J(1440.5), J(true), J(nullptr), J(0), J(1441),
                         J("99999999999999999999"), J(18446744073709551615ull)}) {
        auto r = parse_keep_minutes(bad);
        ASSERT_FALSE(r.has_value()) << bad.dump();
        EXPECT_EQ(r.error(), availability::kKeepMinutesRefusal);
    }
}

TEST_F(Availability, ManualStatementsCountsAndOversell) {
    // The outlet's own row beats a business-wide one of the same date; a
    // later business-wide row beats an earlier outlet row.
    mark("s1", "a", std::nullopt, "2025-02-28", 1);
    // Same date as s1, so the outlet's 0 wins and "a" is finished. For "b" the later date decides
    // first, so the business-wide 1 beats the outlet's 0.
    mark("s2", "a", "out-1", "2025-02-28", 0);
    mark("s3", "b", "out-1", "2025-02-27", 0);
    mark("s4", "b", std::nullopt, "2025-02-28", 1);
    // A daily item's statement lasts its day; a future one is ignored.
    mark("s5", "daily", "out-1", "2025-02-28", 0);
    mark("s6", "recipe", "out-1", "2025-03-02", 0);
    auto map = resolve();
    EXPECT_EQ(map["a"].reason, "manual");
    EXPECT_TRUE(map["b"].in_stock);
    EXPECT_TRUE(map["daily"].in_stock);
    EXPECT_TRUE(map["recipe"].in_stock);
    // Without an outlet only business-wide statements apply.
    EXPECT_TRUE(resolve(std::nullopt)["a"].in_stock);

    // An epoch-stamped level is a placeholder, not a count (either form).
    level("b", 0, "1970-01-01T00:00:00Z");
    level("daily", 0, "1970-01-01 00:00:00");
    // This one has a real stamp, so its 0 is a count and "recipe" runs out by quantity.
    level("recipe", 0);
    map = resolve();
    EXPECT_FALSE(map["b"].quantity);
    EXPECT_FALSE(map["daily"].quantity);
    EXPECT_EQ(map["recipe"].reason, "quantity");
    EXPECT_FALSE(map["recipe"].in_stock);

    // Each pair is the item's own allow_oversell and the business setting, where nullptr means no
    // settings row. The item's value wins when set: 0 with "true" refuses, 1 with "false" allows,
    // and only nullopt falls back to the business.
    const std::pair<std::optional<int>, const char*> policies[] = {
        {std::nullopt, "true"}, {0, "true"}, {1, "false"}, {1, nullptr}};
    const bool expected[] = {true, false, true, true};
    for (std::size_t i = 0; i < 4; ++i) {
        // Clears the previous round's row, whose fixed id would otherwise clash, and leaves the
        // last round with no setting at all.
        run("DELETE FROM settings");
        if (policies[i].second) {
            run("INSERT INTO settings (id, business_id, key, value) VALUES ('st', 'biz-1', 'allow_negative_stock', ?)",
                std::string(policies[i].second));
        }
        run("UPDATE items SET allow_oversell = ? WHERE id = 'recipe'", policies[i].first);
        // The count of "recipe" is still 0, so the oversell choice alone decides here.
        EXPECT_EQ(resolve()["recipe"].in_stock, expected[i]) << i;
    }
}

TEST_F(Availability, TheWholeListAgreesWithEachItemLookedUpAlone) {
    // The whole list reads every manual statement at once; a few listed
    // items look theirs up one by one. Every kind of statement history must
    // come out the same both ways, at either outlet and with none.
    seed().outlet({.id = "out-2", .name = "Second"});
    for (const char* id : {"c", "d", "e", "f", "daily2", "daily3", "daily4", "gone"}) {
        run("INSERT INTO items (id, business_id, name) VALUES (?, 'biz-1', ?)", std::string(id), std::string(id));
    }
    run("UPDATE items SET daily_item = 1 WHERE id IN ('daily2', 'daily3', 'daily4')");
    run("UPDATE items SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = 'gone'");
    mark("s1", "a", std::nullopt, "2025-02-28", 1);  // the outlet's own of the same date wins
    mark("s2", "a", "out-1", "2025-02-28", 0);
    mark("s3", "b", "out-1", "2025-02-27", 0);  // a later business-wide one wins
    mark("s4", "b", std::nullopt, "2025-02-28", 1);
    mark("s5", "c", "out-1", "2025-03-01", 1);  // today, both: the outlet's
    mark("s6", "c", std::nullopt, "2025-03-01", 0);
    mark("s7", "d", "out-1", "2025-02-20", 0);  // tomorrow's does not count yet
    mark("s8", "d", "out-1", "2025-03-02", 1);
    mark("s9", "e", "out-2", "2025-03-01", 0);  // another outlet's
    mark("s10", "f", std::nullopt, "2025-01-01", 0);  // old but the latest
    mark("s11", "daily", "out-1", "2025-02-28", 0);  // a daily item's yesterday
    mark("s12", "daily2", std::nullopt, "2025-03-01", 0);
    mark("s13", "daily3", "out-1", "2025-03-01", 1);
    mark("s14", "daily3", std::nullopt, "2025-03-01", 0);
    mark("s15", "daily4", "out-1", "2025-02-28", 0);
    mark("s16", "daily4", std::nullopt, "2025-03-01", 1);
    mark("s17", "gone", "out-1", "2025-03-01", 0);
    level("a", 3);
    level("c", 0);
    level("f", -2, "1970-01-01T00:00:00Z");
    run("UPDATE items SET allow_oversell = 1 WHERE id = 'c'");

    // Has to name each live item of the business, or the sizes compared below differ. "gone" is
    // included to show that asking for a deleted item by id does not bring it back.
    const std::vector<std::string> ids = {"a",      "b",      "c",      "d",      "e",    "f",    "daily",
                                          "recipe", "daily2", "daily3", "daily4", "gone", "flour"};
    for (const std::optional<std::string>& outlet :
         {std::optional<std::string>("out-1"), std::optional<std::string>("out-2"), std::optional<std::string>()}) {
        SCOPED_TRACE(outlet.value_or("no outlet"));
        const AvailabilityMap every = resolve(outlet);
        auto conn = server_->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        auto listed = availability::resolve_item_availability(conn->get(), outlet, "biz-1", kToday, ids);
        ASSERT_TRUE(listed.has_value());
        // Equal sizes, together with finding each listed id in the whole list, prove that both
        // hold the same items.
        ASSERT_EQ(every.size(), listed->size());
        EXPECT_FALSE(every.contains("gone"));
        for (const auto& [id, one] : *listed) {
            SCOPED_TRACE(id);
            const auto it = every.find(id);
            ASSERT_NE(it, every.end());
            const ItemAvailability& all = it->second;
            EXPECT_EQ(all.marked_manually, one.marked_manually);
            EXPECT_EQ(all.in_stock, one.in_stock);
            EXPECT_EQ(all.quantity, one.quantity);
            EXPECT_EQ(all.available, one.available);
            EXPECT_EQ(all.reason, one.reason);
            EXPECT_EQ(all.oversell_allowed, one.oversell_allowed);
        }
    }
    // What the outlet's marks say, spelled out.
    const AvailabilityMap map = resolve();
    // For "a" and "d" the outlet's own 0 applies, for "f" and "daily2" a business-wide one.
    for (const char* id : {"a", "d", "f", "daily2"}) EXPECT_TRUE(map.at(id).marked_manually) << id;
    // "b", "c", "daily3" and "daily4" end on a 1, "e" is marked only at the other outlet, and the
    // mark of "daily" ran out with its day.
    for (const char* id : {"b", "c", "e", "daily", "daily3", "daily4"}) {
        EXPECT_FALSE(map.at(id).marked_manually) << id;
    }
    EXPECT_TRUE(resolve(std::string("out-2")).at("e").marked_manually);
    // Without an outlet, the 1 that out-1 gave "c" is not seen, which leaves the business-wide 0.
    EXPECT_TRUE(resolve(std::nullopt).at("c").marked_manually);
}

// The times below are chosen around a server clock standing at 09:15:02 on the tested day.
TEST_F(Availability, WhatOpenOrdersBillsAndHoldsKeep) {
    order_line("l1", "a", 2);
    order_line("l2", "a", -1);  // a return line counts as 0
    order_line("l3", "recipe", 5);  // made from a recipe: holds nothing itself
    order_line("l4", "b", 1, "o-cancelled");
    run("UPDATE orders SET status = 'cancelled' WHERE id = 'o-cancelled'");
    order_line("l5", "b", 1);
    run("UPDATE order_items SET cancelled_at = '2025-03-01 09:01:00' WHERE id = 'l5'");
    auto h = held({"a", "b", "recipe"});
    // The return line adds 0 instead of -1, so the sum stays 2 and not 1.
    EXPECT_EQ(h["a"], 2.0);
    EXPECT_EQ(h.count("b") ? h["b"] : 0.0, 0.0);
    EXPECT_EQ(h.count("recipe") ? h["recipe"] : 0.0, 0.0);

    // A count after the line was taken: the line holds nothing.
    run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "quantity_change, quantity_before, quantity_after, unit, created_at) "
        "VALUES ('t1', 'biz-1', 'out-1', 'a', 'a', 'stock_count', 0, 0, 0, 'pcs', '2025-03-01T09:05:00Z')");
    EXPECT_EQ(held({"a"}).count("a") ? held({"a"})["a"] : 0.0, 0.0);

    // A bill paid 100 s ago without its deduction still holds; one whose last
    // payment is 130 s old does not, even with a fresh updated_at.
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date, updated_at) "
        "VALUES ('bill-1', 'biz-1', 'out-1', '1', 'paid', '2025-03-01', '2025-03-01T09:13:22Z')");
    run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at) "
        "VALUES ('p1', 'biz-1', 'bill-1', 1, 'cash', '2025-03-01', '2025-03-01T09:13:22Z')");
    order_line("l6", "b", 3, "o-billed");
    run("UPDATE orders SET bill_id = 'bill-1' WHERE id = 'o-billed'");
    EXPECT_EQ(held({"b"})["b"], 3.0);
    // Moves the payment from 100 to 130 seconds ago, past the two minutes a paid bill goes on
    // holding. The bill's updated_at is then set two seconds before now, to show that the
    // payment's time decides.
    run("UPDATE bill_payments SET created_at = '2025-03-01T09:12:52Z' WHERE id = 'p1'");
    run("UPDATE bills SET updated_at = '2025-03-01T09:15:00Z' WHERE id = 'bill-1'");
    EXPECT_EQ(held({"b"}).count("b") ? held({"b"})["b"] : 0.0, 0.0);

    // Live held orders add to the map; expired, released and far-future holds do not.
    const std::pair<const char*, const char*> holds[] = {{"h-live", "2025-03-01T09:30:00.000Z"},
                                                         {"h-expired", "2025-03-01T09:00:00.000Z"},
                                                         {"h-far", "2025-03-03T09:00:00.000Z"},
                                                         {"h-released", "2025-03-01T09:30:00.000Z"}};
    // Each hold keeps 4 of "a", whose order line was already outdated by the count, so exactly 4
    // means that only h-live counted. h-released ends at the same time as h-live, so only its
    // release sets it apart.
    for (const auto& [id, until] : holds) {
        run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until, "
            "business_date) VALUES (?, 'biz-1', 'out-1', 'A', '[]', '2025-03-01T09:00:00.000Z', ?, '2025-03-01')",
            std::string(id), std::string(until));
        run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES (?, 'a', 4)", std::string(id));
    }
    run("UPDATE held_orders SET released_at = '2025-03-01T09:10:00.000Z' WHERE id = 'h-released'");
    EXPECT_EQ(held({"a"})["a"], 4.0);
    // An empty id list asks for nothing and must not be taken as a request for all items, since
    // "a" is held at this point.
    EXPECT_TRUE(held({}).empty());
}

TEST_F(Availability, DailyItemsStartFreshUnlessStockIsEnteredInTheCloud) {
    order_line("l1", "daily", 2, "o-yesterday");
    // Only the order's business date moves back. The line keeps its creation time of today, so it
    // is the order's date that frees the daily item.
    run("UPDATE orders SET business_date = '2025-02-28' WHERE id = 'o-yesterday'");
    EXPECT_EQ(held({"daily"}).count("daily") ? held({"daily"})["daily"] : 0.0, 0.0);
    run("UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\"}' WHERE id = 'out-1'");
    // The same line now holds its 2, as yesterday's orders of a daily item still count where stock
    // is entered in the cloud.
    EXPECT_EQ(held({"daily"})["daily"], 2.0);
}

}  // namespace
}  // namespace plivon::availability_test
