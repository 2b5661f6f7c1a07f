// The kept availability list: the plain listing's bytes, entity tags, 304s
// and gzip, every kind of write showing at once, the clock moving a held
// order or a just-paid bill out without any write, and tills asking at once
// sharing one read.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/availability/list_cache.hpp"
#include "areas/availability/service.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "json/writer.hpp"
#include "support/builders.hpp"
#include "support/gzip.hpp"
#include "support/held_connections.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::availability_test {
namespace {

using availability::SystemTime;
using nlohmann::json;

class AvailabilityList : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        availability::clear_availability_list_cache();
        seed().outlet({});
        run("INSERT INTO items (id, business_id, name) VALUES ('sam', 'biz-1', 'Samosa')");
        run("INSERT INTO items (id, business_id, name) VALUES ('idli', 'biz-1', 'Idli')");
        run("INSERT INTO items (id, business_id, name) VALUES ('tea', 'biz-1', 'Tea')");
        level("sam", 10);
        level("idli", 4);
        as("owner");
    }
    void TearDown() override {
        availability::clear_availability_list_cache();
        ServerFixture::TearDown();
    }
    void level(const std::string& item, double quantity, const std::string& outlet = "out-1") {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES (?, 'biz-1', ?, ?, ?, '2025-03-01T08:00:00Z')",
            outlet == "out-1" ? "l-" + item : "l-" + outlet + "-" + item, outlet, item, quantity);
    }
    // What the list says of one item ({} when it is not listed).
    json of(const std::string& item) {
        auto r = get("/items/availability");
        EXPECT_EQ(r.status, 200u) << r.body;
        for (const auto& a : json::parse(r.body, nullptr, false)) {
            if (a.is_object() && a.value("item_id", "") == item) return a;
        }
        return json::object();
    }
    double held(const std::string& item) { return of(item).value("held", 0.0); }
    // The listing as the service encodes it without anything kept.
    std::string plain(const std::optional<std::string>& outlet = std::string("out-1")) {
        access::Claims c;
        c.business_id = "biz-1";
        c.outlet_id = outlet;
        auto list = availability::list_item_availability(*server_->state(), c);
        EXPECT_TRUE(list.has_value());
        return list ? plivon::json::to_json(*list) : std::string();
    }
    static std::uint64_t builds() { return availability::availability_list_cache_stats().builds; }
    static std::uint64_t hits() { return availability::availability_list_cache_stats().hits; }
};

TEST_F(AvailabilityList, KeptBytesAreThePlainListingsWithTagsAndGzip) {
    // Something of every kind: a manual mark, an open order holding stock, a
    // live held order, an uncounted item.
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s1', 'biz-1', 'out-1', 'idli', '2025-03-01', 0)");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
        "VALUES ('ol1', 'biz-1', 'o1', 'sam', 'Samosa', 1.5, '2025-03-01 09:00:00')");
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h1', 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:15:00.000Z', '2025-03-01T09:20:00.500Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'sam', 2)");

    auto first = get("/items/availability");
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, plain());
    EXPECT_EQ(first.header("content-type"), "application/json");
    const auto tag = first.header("etag");
    ASSERT_TRUE(tag && !tag->empty());
    EXPECT_EQ(json::parse(first.body).size(), 3u);
    EXPECT_EQ(held("sam"), 3.5);
    EXPECT_EQ(of("idli")["reason"], "manual");

    // Asked again with nothing changed: the kept bytes, not a new read.
    const auto built = builds();
    const auto answered = hits();
    auto again = get("/items/availability");
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("etag"), tag);
    EXPECT_EQ(builds(), built);
    EXPECT_EQ(hits(), answered + 1);

    auto revalidated = http().get("/api/v1/items/availability", {{"If-None-Match", *tag}});
    EXPECT_EQ(revalidated.status, 304u);
    EXPECT_TRUE(revalidated.body.empty());

    auto packed = http().get("/api/v1/items/availability", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.status, 200u);
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    EXPECT_NE(packed.header("etag"), tag);
    EXPECT_EQ(test::inflate_gzip(packed.body), first.body);
    EXPECT_EQ(builds(), built);

    // A caller without an outlet has a list of its own.
    as({.role = "owner", .outlet = std::nullopt});
    auto bare = get("/items/availability");
    ASSERT_EQ(bare.status, 200u);
    EXPECT_EQ(bare.body, plain(std::nullopt));
    EXPECT_NE(bare.body, first.body);
}

// The list as it was read before the manual marks and the levels were read
// in one pass each and the held stock line by line: one statement looking
// each item's mark up by itself, the held stock summed per item in SQL.
std::string listing_read_item_by_item(db::Connection& conn, const std::optional<std::string>& outlet, SystemTime now) {
    static constexpr std::string_view kItemByItem =
        "SELECT i.id AS id, "
        "(SELECT s.in_stock FROM item_stock s WHERE s.business_id = i.business_id AND s.item_id = i.id "
        "AND (s.outlet_id = ? OR s.outlet_id IS NULL) AND s.date <= ? AND (i.daily_item = 0 OR s.date = ?) "
        "ORDER BY s.date DESC, (s.outlet_id IS NULL) LIMIT 1) AS manual_flag, "
        "l.current_quantity AS quantity, i.allow_oversell AS allow_oversell "
        "FROM items i LEFT JOIN inventory_levels l ON l.business_id = i.business_id AND l.outlet_id = ? "
        "AND l.item_id = i.id AND l.updated_at > '1970-01-01T00:00:00Z' "
        "WHERE i.business_id = ? AND i.deleted_at IS NULL";
    const std::string date = "2025-03-01";
    auto rows = conn.query_all<availability::AvailabilityRow>(kItemByItem, outlet, date, date, outlet, "biz-1");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return {};
    auto map = availability::build_availability_map(*rows, availability::read_allow_negative_stock(conn, "biz-1"));
    if (outlet) {
        // What is held of each item, summed per item by the statement that
        // the stock check of a few listed items uses.
        std::vector<std::string> ids;
        for (const auto& [id, a] : map) ids.push_back(id);
        auto held = availability::held_quantities_for_day(conn, "biz-1", *outlet, ids, date, now);
        EXPECT_TRUE(held.has_value());
        if (held) availability::apply_held_quantities(map, *held);
    }
    return plivon::json::to_json(availability::availability_replies(map));
}

TEST_F(AvailabilityList, TheBytesAreThoseOfTheListReadItemByItem) {
    // Something of every kind, at two outlets: manual marks of every
    // history (the outlet's and the business's, old, of today, of tomorrow,
    // a daily item's of yesterday), a recipe, open orders and a live held
    // order holding stock, a level stamped at the epoch, a negative level,
    // an item's own oversell, a deleted item, another business's item.
    seed().outlet({.id = "out-2", .name = "Second"});
    for (const char* id : {"daily", "recipe", "flour", "neg", "gone", "old"}) {
        run("INSERT INTO items (id, business_id, name) VALUES (?, 'biz-1', ?)", std::string(id), std::string(id));
    }
    run("UPDATE items SET daily_item = 1 WHERE id = 'daily'");
    run("UPDATE items SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = 'gone'");
    run("UPDATE items SET allow_oversell = 1 WHERE id = 'neg'");
    run("UPDATE items SET allow_oversell = 0 WHERE id = 'idli'");
    run("INSERT INTO item_ingredients (id, business_id, item_id, ingredient_id, quantity) "
        "VALUES ('r1', 'biz-1', 'recipe', 'flour', 1)");
    level("neg", -3);
    level("flour", 2.25);
    level("recipe", 5);
    level("old", 7);
    run("UPDATE inventory_levels SET updated_at = '1970-01-01T00:00:00Z' WHERE item_id = 'old'");
    run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
        "VALUES ('l2-sam', 'biz-1', 'out-2', 'sam', 1, '2025-03-01T08:00:00Z')");
    const std::vector<std::vector<std::string>> marks = {
        {"m1", "sam", "out-1", "2025-02-28", "0"},   {"m2", "sam", "", "2025-02-28", "1"},
        {"m3", "idli", "out-1", "2025-02-20", "0"},  {"m4", "idli", "", "2025-02-27", "1"},
        {"m5", "tea", "out-1", "2025-03-02", "0"},   {"m6", "tea", "", "2025-01-01", "0"},
        {"m7", "daily", "out-1", "2025-02-28", "0"}, {"m8", "flour", "out-2", "2025-03-01", "0"},
        {"m9", "neg", "", "2025-03-01", "0"},        {"m10", "neg", "out-1", "2025-03-01", "1"},
        {"m11", "gone", "out-1", "2025-03-01", "0"},
    };
    for (const auto& m : marks) {
        run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) VALUES (?, 'biz-1', ?, ?, ?, "
            "?)",
            m[0], m[2].empty() ? std::optional<std::string>() : std::optional<std::string>(m[2]), m[1], m[3],
            std::stoi(m[4]));
    }
    run("INSERT INTO settings (id, business_id, key, value) VALUES ('st1', 'biz-1', 'allow_negative_stock', 'true')");
    run("INSERT INTO items (id, business_id, name) VALUES ('elsewhere', 'biz-2', 'Elsewhere')");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
        "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
        "VALUES ('ol1', 'biz-1', 'o1', 'sam', 'Samosa', 1.5, '2025-03-01 09:00:00'), "
        "('ol2', 'biz-1', 'o1', 'recipe', 'R', 2, '2025-03-01 09:00:00'), "
        "('ol3', 'biz-1', 'o1', 'flour', 'F', 3, '2025-03-01 09:00:00')");
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h1', 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:15:00.000Z', '2025-03-01T09:20:00.500Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'idli', 2)");
    // What orders and bills hold, of the same items at every outlet: lines
    // of every state, bills of every state, a daily item ordered yesterday
    // (still holding where the stock is entered in the cloud), counts before
    // and after a line, fractions that do not add up exactly in binary.
    seed().outlet({.id = "out-3", .name = "Cloud"});
    run("UPDATE outlets SET settings = '{\"stock_entry\":\"cloud\"}' WHERE id = 'out-3'");
    for (const char* outlet : {"out-2", "out-3"}) {
        for (const char* item : {"sam", "idli", "daily", "neg", "flour"}) {
            if (std::string_view(outlet) != "out-2" || std::string_view(item) != "sam") level(item, 4, outlet);
        }
    }
    level("daily", 4);
    struct Holding {
        const char* order;
        const char* outlet;
        const char* business_date;
        const char* bill;  // "": not billed
    };
    for (const Holding& o : std::vector<Holding>{{"o2", "out-1", "2025-03-01", ""},
                                                 {"o-yday", "out-1", "2025-02-28", ""},
                                                 {"o-gone", "out-1", "2025-03-01", ""},
                                                 {"o-void", "out-1", "2025-03-01", ""},
                                                 {"o-unpaid", "out-1", "2025-03-01", "b-unpaid"},
                                                 {"o-unpaid2", "out-1", "2025-03-01", "b-unpaid"},
                                                 {"o-deducted", "out-1", "2025-03-01", "b-deducted"},
                                                 {"o-paid", "out-1", "2025-03-01", "b-paid"},
                                                 {"o-old-paid", "out-1", "2025-03-01", "b-old-paid"},
                                                 {"o-void-bill", "out-1", "2025-03-01", "b-void"},
                                                 {"o2-1", "out-2", "2025-03-01", ""},
                                                 {"o2-yday", "out-2", "2025-02-28", "b2-unpaid"},
                                                 {"o3-yday", "out-3", "2025-02-28", ""},
                                                 {"o3-1", "out-3", "2025-03-01", ""}}) {
        if (*o.bill != 0) {
            run("INSERT OR IGNORE INTO bills (id, business_id, outlet_id, bill_number, status, business_date, "
                "updated_at) VALUES (?, 'biz-1', ?, ?, 'unpaid', '2025-03-01', '2025-03-01T09:14:00Z')",
                std::string(o.bill), std::string(o.outlet), std::string(o.bill));
        }
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id) "
            "VALUES (?, 'biz-1', ?, ?, 'open', ?, NULLIF(?, ''))",
            std::string(o.order), std::string(o.outlet), std::string(o.order), std::string(o.business_date),
            std::string(o.bill));
    }
    run("UPDATE orders SET deleted_at = '2025-03-01T09:00:00Z' WHERE id = 'o-gone'");
    run("UPDATE orders SET status = 'cancelled' WHERE id = 'o-void'");
    run("UPDATE bills SET status = 'cancelled' WHERE id = 'b-void'");
    run("UPDATE bills SET status = 'paid', updated_at = '2025-03-01T09:14:30Z' WHERE id = 'b-paid'");
    run("UPDATE bills SET status = 'paid', updated_at = '2025-03-01T09:00:00Z' WHERE id = 'b-old-paid'");
    run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "quantity_change, quantity_before, quantity_after, unit, reference_type, reference_id, created_at) "
        "VALUES ('t-sale', 'biz-1', 'out-1', 'sam', 'sam', 'sales_deduction', -1, 1, 0, 'pcs', 'bill', 'b-deducted', "
        "'2025-03-01T09:10:00Z'), "
        "('t-count', 'biz-1', 'out-1', 'neg', 'neg', 'stock_count', 0, 0, 0, 'pcs', NULL, NULL, "
        "'2025-03-01T09:05:00Z'), "
        "('t-count2', 'biz-1', 'out-2', 'idli', 'idli', 'stock_count', 0, 0, 0, 'pcs', NULL, NULL, "
        "'2025-03-01T08:00:00Z')");
    struct Line {
        const char* id;
        const char* order;
        const char* item;
        double quantity;
        const char* created_at;
    };
    int n = 0;
    for (const Line& l : std::vector<Line>{{"", "o2", "sam", 0.1, "2025-03-01 09:01:00"},
                                           {"", "o2", "sam", 0.2, "2025-03-01 09:01:00"},
                                           {"", "o-unpaid", "sam", 0.7, "2025-03-01 09:02:00"},
                                           {"", "o-unpaid2", "sam", 0.35, "2025-03-01 09:02:00"},
                                           {"", "o2", "idli", 1.0 / 3.0, "2025-03-01 09:01:00"},
                                           {"", "o-unpaid", "idli", 2.5, "2025-03-01 09:02:00"},
                                           {"return", "o2", "idli", -4, "2025-03-01 09:03:00"},
                                           {"cancelled", "o2", "idli", 9, "2025-03-01 09:03:00"},
                                           {"deleted", "o2", "sam", 9, "2025-03-01 09:03:00"},
                                           {"", "o-yday", "daily", 1, "2025-02-28 20:00:00"},
                                           {"", "o2", "daily", 0.5, "2025-03-01 09:01:00"},
                                           {"", "o-yday", "sam", 1, "2025-02-28 20:00:00"},
                                           {"", "o-gone", "sam", 9, "2025-03-01 09:00:00"},
                                           {"", "o-void", "sam", 9, "2025-03-01 09:00:00"},
                                           {"", "o-void-bill", "sam", 9, "2025-03-01 09:00:00"},
                                           {"", "o-deducted", "sam", 9, "2025-03-01 09:00:00"},
                                           {"", "o-paid", "idli", 0.125, "2025-03-01 09:00:00"},
                                           {"", "o-old-paid", "idli", 9, "2025-03-01 09:00:00"},
                                           {"", "o2", "neg", 6, "2025-03-01 09:00:00"},
                                           {"", "o2", "neg", 2, "2025-03-01 09:06:00"},
                                           {"", "o2", "recipe", 4, "2025-03-01 09:00:00"},
                                           {"", "o2", "gone", 4, "2025-03-01 09:00:00"},
                                           {"", "o2", "flour", 0.001, "2025-03-01 09:00:00"},
                                           {"", "o2-1", "sam", 2, "2025-03-01 09:00:00"},
                                           {"", "o2-1", "idli", 3, "2025-03-01 07:00:00"},
                                           {"", "o2-1", "idli", 0.25, "2025-03-01 09:00:00"},
                                           {"", "o2-yday", "daily", 2, "2025-02-28 20:00:00"},
                                           {"", "o2-yday", "flour", 5, "2025-02-28 20:00:00"},
                                           {"", "o3-yday", "daily", 3, "2025-02-28 20:00:00"},
                                           {"", "o3-1", "daily", 1.5, "2025-03-01 09:00:00"},
                                           {"", "o3-1", "neg", 7, "2025-03-01 09:00:00"}}) {
        const std::string id = *l.id != 0 ? std::string(l.id) : "hl" + std::to_string(n++);
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
            "VALUES (?, 'biz-1', ?, ?, 'x', ?, ?)",
            id, std::string(l.order), std::string(l.item), l.quantity, std::string(l.created_at));
    }
    run("UPDATE order_items SET cancelled_at = '2025-03-01 09:04:00' WHERE id = 'cancelled'");
    run("UPDATE order_items SET deleted_at = '2025-03-01T09:04:00Z' WHERE id = 'deleted'");

    for (const auto& outlet : {std::optional<std::string>("out-1"), std::optional<std::string>("out-2"),
                               std::optional<std::string>("out-3"), std::optional<std::string>()}) {
        SCOPED_TRACE(outlet.value_or("no outlet"));
        as({.role = "owner", .outlet = outlet});
        auto r = get("/items/availability");
        ASSERT_EQ(r.status, 200u) << r.body;
        auto conn = server_->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(r.body, listing_read_item_by_item(conn->get(), outlet, server_->clock().now()));
        EXPECT_EQ(json::parse(r.body).size(), 8u);
    }
    // A few of the rules, spelled out.
    struct Expected {
        const char* outlet;
        const char* item;
        const char* key;
        json value;  // null: the key is not listed
    };
    for (const Expected& e : std::vector<Expected>{
             {"out-1", "sam", "reason", "manual"},
             // The open order, both lines of the unpaid bill, yesterday's
             // order (not a daily item); not the deleted, cancelled or
             // deducted ones, nor the other outlet's.
             {"out-1", "sam", "held", 3.85},
             // The held order, the open order, the unpaid bill, the bill
             // paid half a minute ago; a return line holds nothing.
             {"out-1", "idli", "held", 4.958},
             {"out-1", "idli", "available", -0.958},
             {"out-1", "idli", "reason", "quantity"},
             {"out-1", "idli", "in_stock", false},
             {"out-1", "tea", "reason", "manual"},
             {"out-1", "daily", "marked_manually", false},
             {"out-1", "daily", "held", 0.5},
             // Counted at 09:05: the line of 09:00 holds nothing, the one
             // of 09:06 does; the shelf may go below nothing.
             {"out-1", "neg", "held", 2.0},
             {"out-1", "neg", "marked_manually", false},
             {"out-1", "neg", "in_stock", true},
             {"out-1", "flour", "held", 3.001},
             {"out-1", "recipe", "held", nullptr},
             {"out-1", "old", "quantity", nullptr},
             {"out-2", "sam", "held", 2.0},
             // Counted at 08:00: only the line after it holds.
             {"out-2", "idli", "held", 0.25},
             {"out-2", "daily", "held", nullptr},
             {"out-2", "flour", "held", 5.0},
             {"out-3", "daily", "held", 4.5},
             {"out-3", "neg", "held", 7.0},
             {"out-3", "neg", "available", -3.0},
         }) {
        as({.role = "owner", .outlet = std::string(e.outlet)});
        const json a = of(e.item);
        if (e.value.is_null() && std::string_view(e.key) != "quantity") {
            EXPECT_FALSE(a.contains(e.key)) << e.outlet << " " << e.item << ": " << a;
        } else {
            EXPECT_EQ(a.value(e.key, json("missing")), e.value) << e.outlet << " " << e.item << ": " << a;
        }
    }
}

TEST_F(AvailabilityList, EveryWriteShowsInTheNextList) {
    ASSERT_EQ(held("sam"), 0.0);
    ASSERT_EQ(of("sam")["available"], 10.0);

    // A sale through the route holds stock the moment it is answered.
    auto order = post(
        "/orders",
        json{{"items",
              json::array({{{"item_id", "sam"}, {"item_name", "Samosa"}, {"quantity", 2}, {"unit_price", 10}}})}}
            .dump());
    ASSERT_EQ(order.status, 201u) << order.body;
    EXPECT_EQ(held("sam"), 2.0);
    EXPECT_EQ(of("sam")["available"], 8.0);

    // The shelf counted again through the route.
    auto counted = put("/inventory/levels", R"({"item_id":"idli","current_quantity":7})");
    ASSERT_EQ(counted.status, 200u) << counted.body;
    EXPECT_EQ(of("idli")["quantity"], 7.0);

    // Marked finished through the route.
    ASSERT_EQ(put("/items/tea/availability", R"({"in_stock":false})").status, 200u);
    EXPECT_EQ(of("tea")["reason"], "manual");

    // Rows written by anything else (the pull, a bootstrap, a wipe), one
    // after another, each seen by the next list.
    struct Step {
        const char* what;
        std::string sql;
        std::string item;
        std::string key;
        json expected;  // null: the key (or the item) is not listed
    };
    const std::vector<Step> steps = {
        {"a level", "UPDATE inventory_levels SET current_quantity = 1 WHERE item_id = 'idli'", "idli", "quantity", 1.0},
        {"a manual mark", "UPDATE item_stock SET in_stock = 1 WHERE item_id = 'tea'", "tea", "marked_manually", false},
        {"a line", "UPDATE order_items SET quantity = 5 WHERE item_id = 'sam'", "sam", "held", 5.0},
        {"a recipe",
         "INSERT INTO item_ingredients (id, business_id, item_id, ingredient_id, quantity) "
         "VALUES ('r1', 'biz-1', 'sam', 'idli', 1)",
         "sam", "held", nullptr},
        {"a recipe gone", "DELETE FROM item_ingredients", "sam", "held", 5.0},
        {"an order", "UPDATE orders SET status = 'cancelled'", "sam", "held", nullptr},
        {"the shelf empty", "UPDATE inventory_levels SET current_quantity = 0 WHERE item_id = 'idli'", "idli",
         "in_stock", false},
        {"an item's oversell", "UPDATE items SET allow_oversell = 1 WHERE id = 'idli'", "idli", "in_stock", true},
        {"no item setting", "UPDATE items SET allow_oversell = NULL WHERE id = 'idli'", "idli", "in_stock", false},
        {"the business's oversell",
         "INSERT INTO settings (id, business_id, key, value) VALUES ('st1', 'biz-1', 'allow_negative_stock', 'true')",
         "idli", "in_stock", true},
        {"a deleted item", "UPDATE items SET deleted_at = '2025-03-01T09:00:00Z' WHERE id = 'tea'", "tea", "item_id",
         nullptr},
    };
    for (const Step& s : steps) {
        run(s.sql);
        const json a = of(s.item);
        if (s.expected.is_null()) {
            EXPECT_FALSE(a.contains(s.key)) << s.what << ": " << a;
        } else {
            EXPECT_EQ(a.value(s.key, json()), s.expected) << s.what << ": " << a;
        }
    }
    EXPECT_EQ(get("/items/availability").body, plain());
}

TEST_F(AvailabilityList, TheClockMovesHeldStockOutWithoutAWrite) {
    // Held till 09:20:00.5; a hold that keeps stock only once within a day of
    // its end; a bill paid ten seconds ago, its lines not yet deducted.
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h1', 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:15:00.000Z', '2025-03-01T09:20:00.500Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'sam', 3)");
    run("INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) "
        "VALUES ('h2', 'biz-1', 'out-1', 'x', '[]', '2025-03-01T09:15:00.000Z', '2025-03-02T09:25:00.000Z')");
    run("INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h2', 'idli', 1)");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, status, business_date, updated_at) "
        "VALUES ('b1', 'biz-1', 'out-1', 'B-1', 'paid', '2025-03-01', '2025-03-01T09:14:52Z')");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id) "
        "VALUES ('o1', 'biz-1', 'out-1', '1', 'completed', '2025-03-01', 'b1')");
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, created_at) "
        "VALUES ('ol1', 'biz-1', 'o1', 'sam', 'Samosa', 4, '2025-03-01 09:14:00')");

    struct Step {
        const char* at;
        double sam_held;
        double idli_held;
    };
    const Step steps[] = {
        {"2025-03-01T09:15:02.1234567Z", 7, 0},  // both hold
        {"2025-03-01T09:16:30Z", 7, 0},          // the bill still within its two minutes
        {"2025-03-01T09:16:53Z", 3, 0},          // past them
        {"2025-03-01T09:20:00.499Z", 3, 0},      // the hold's last moment
        {"2025-03-01T09:20:00.500Z", 0, 0},      // its keep ran out
        {"2025-03-01T09:24:59.999Z", 0, 0},
        {"2025-03-01T09:25:00Z", 0, 1},  // the second hold within a day of its end
    };
    for (const Step& s : steps) {
        pin(s.at);
        // Asked twice: the second answer is the kept one.
        for (int ask = 0; ask < 2; ++ask) {
            EXPECT_EQ(held("sam"), s.sam_held) << s.at;
            EXPECT_EQ(held("idli"), s.idli_held) << s.at;
        }
        EXPECT_EQ(get("/items/availability").body, plain()) << s.at;
    }
    EXPECT_GT(hits(), 0u);
}

// The business date a list is read on comes from the outlet's zone, the
// business's zone and the outlet's trading hours, kept in memory between the
// writes that change them: each change shows in the next list.
TEST_F(AvailabilityList, TheBusinessDateFollowsEveryChangeOfTheOutletsDay) {
    run("UPDATE items SET daily_item = 1 WHERE id = 'idli'");
    // Finished on Saturday 1 March only.
    run("INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) "
        "VALUES ('s-idli', 'biz-1', 'out-1', 'idli', '2025-03-01', 0)");
    // 01:30 on Sunday at the default zone (Asia/Kolkata), 20:00 on Saturday in UTC.
    pin("2025-03-01T20:00:00Z");
    struct Step {
        const char* what;
        std::string sql;
        bool saturday;  // the business date is still Saturday's
    };
    const std::vector<Step> steps = {
        {"the default zone", "", false},
        {"the outlet's zone", "UPDATE outlets SET timezone = 'UTC' WHERE id = 'out-1'", true},
        {"the outlet's zone gone", "UPDATE outlets SET timezone = NULL WHERE id = 'out-1'", false},
        {"the business's zone",
         "INSERT INTO settings (id, business_id, key, value) VALUES ('tz', 'biz-1', 'timezone', 'UTC')", true},
        {"the business's zone gone", "DELETE FROM settings WHERE id = 'tz'", false},
        {"Saturday trading past midnight",
         R"(UPDATE outlets SET operating_hours = '{"saturday":{"open":"18:00","close":"03:00"}}' WHERE id = 'out-1')",
         true},
        {"Saturday closing at 23:00",
         R"(UPDATE outlets SET operating_hours = '{"saturday":{"open":"10:00","close":"23:00"}}' WHERE id = 'out-1')",
         false},
    };
    for (const Step& s : steps) {
        if (!s.sql.empty()) run(s.sql);
        // Asked twice: the second answer is the kept one.
        for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(of("idli")["in_stock"], !s.saturday) << s.what;
        EXPECT_EQ(get("/items/availability").body, plain()) << s.what;
    }
}

// The stock the menu takes from the kept list, found by numbers alone (the
// stock version, the business day's number, the clock): it stays one read
// up to the last millisecond of the outlet's business day and is read again
// at the first of the next, follows a trading day that runs past midnight,
// and a commit of the stock rows.
TEST_F(AvailabilityList, TheKeptStockFollowsTheBusinessDayAndEveryStockCommit) {
    access::Claims caller;
    caller.business_id = "biz-1";
    caller.outlet_id = "out-1";
    const auto read = [&] {
        std::optional<db::PooledConnection> conn;
        auto stock = availability::kept_outlet_stock(*server_->state(), caller, conn);
        EXPECT_TRUE(stock.has_value());
        return stock ? stock->serial : 0;
    };
    const auto kept = [&] { return availability::kept_outlet_stock_serial_now(*server_->state(), caller); };
    // Kolkata is 5:30 ahead of UTC: its midnight is 18:30 UTC, apart from the
    // turn of the UTC date that the just-paid bills are cut off by (two
    // minutes after 00:00 UTC).
    run("UPDATE outlets SET timezone = 'Asia/Kolkata' WHERE id = 'out-1'");
    struct Step {
        const char* what;
        const char* at;
        std::string sql;
        bool same;  // the read before still answers
    };
    const std::vector<Step> steps = {
        {"the last second of Saturday 1 March", "2025-03-01T18:29:59.000Z", "", false},
        {"its last millisecond", "2025-03-01T18:29:59.999Z", "", true},
        {"Sunday's first", "2025-03-01T18:30:00.000Z", "", false},
        {"later on Sunday", "2025-03-02T00:01:59.999Z", "", true},
        {"the UTC date of two minutes ago turning", "2025-03-02T00:02:00.000Z", "", false},
        {"a level counted", "2025-03-02T00:02:00.000Z",
         "UPDATE inventory_levels SET current_quantity = 3 WHERE item_id = 'idli'", false},
        {"a sale", "2025-03-02T00:02:00.000Z",
         "INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date) "
         "VALUES ('o1', 'biz-1', 'out-1', '1', 'open', '2025-03-02')",
         false},
        {"nothing changed", "2025-03-02T00:02:01.000Z", "", true},
        // Sunday trading until 03:00 on Monday: Sunday's business day goes
        // on past midnight (set late on Sunday, it leaves the day as it was).
        {"Sunday trading past midnight", "2025-03-02T18:29:59.999Z",
         R"(UPDATE outlets SET operating_hours = '{"sunday":{"open":"18:00","close":"03:00"}}' WHERE id = 'out-1')",
         true},
        {"Monday's midnight, still Sunday's business day", "2025-03-02T18:30:00.000Z", "", true},
        {"the last millisecond before closing", "2025-03-02T21:29:59.999Z", "", true},
        {"closing: Monday's business day", "2025-03-02T21:30:00.000Z", "", false},
    };
    std::optional<std::uint64_t> serial;
    for (const Step& s : steps) {
        if (!s.sql.empty()) run(s.sql);
        pin(s.at);
        if (s.same) {
            // A commit of what the day is worked out from has its rules read
            // again, once, on a connection; the list read before still
            // answers, and from memory after that.
            if (!s.sql.empty()) {
                EXPECT_EQ(read(), serial) << s.what << ": read afresh";
            }
            const auto now = kept();
            EXPECT_TRUE(now.has_value()) << s.what << ": not kept";
            EXPECT_EQ(now, serial) << s.what;
            continue;
        }
        const auto now = kept();
        EXPECT_FALSE(now.has_value() && now == serial) << s.what << ": the read before still answered";
        const std::uint64_t fresh = read();
        EXPECT_NE(fresh, 0u) << s.what << ": not kept";
        EXPECT_NE(std::optional<std::uint64_t>(fresh), serial) << s.what;
        EXPECT_EQ(kept(), fresh) << s.what << ": the read just made does not answer";
        serial = fresh;
    }
}

// Between the writes that change it, the kept list is answered without a
// connection: with every one of them lent out, its 304 comes at once.
TEST_F(AvailabilityList, AnUnchangedListIsAnsweredWithoutAConnection) {
    const auto first = get("/items/availability");
    ASSERT_EQ(first.status, 200u);
    const std::string token = owner_token();
    test::HeldConnections held(server_->pool());
    const auto reply = held.answered([&] {
        test::HttpClient till(server_->port());
        till.set_bearer(token);
        return till.get("/api/v1/items/availability", {{"If-None-Match", *first.header("etag")}});
    });
    ASSERT_TRUE(reply) << "the 304 waited for a connection";
    EXPECT_EQ(reply->status, 304u);
}

TEST_F(AvailabilityList, TillsAskingAtOnceShareOneRead) {
    const std::string token = owner_token();
    constexpr int kTills = 8;
    std::vector<std::string> bodies(kTills);
    std::vector<unsigned> statuses(kTills, 0);
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int t = 0; t < kTills; ++t) {
        tills.emplace_back([&, t] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            auto r = client.get("/api/v1/items/availability");
            statuses[t] = r.status;
            bodies[t] = r.body;
        });
    }
    for (auto& t : tills) t.join();
    for (int t = 0; t < kTills; ++t) {
        EXPECT_EQ(statuses[t], 200u);
        EXPECT_EQ(bodies[t], bodies[0]);
    }
    EXPECT_EQ(bodies[0], plain());
    EXPECT_EQ(builds(), 1u);
    EXPECT_EQ(hits(), static_cast<std::uint64_t>(kTills - 1));
}

}  // namespace
}  // namespace plivon::availability_test
