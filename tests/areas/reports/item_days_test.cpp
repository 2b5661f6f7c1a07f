// The sales per item and business day that the top items, category sales and
// item sales read: over a generated year, changed afterwards through the
// till's routes and straight in the tables, every figure from the day rows
// equals the one summed from the lines to the last digit, the migration's
// rebuild equals what the writes kept, and item sales with a time-of-day
// window still read the lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "areas/bills/bill_fixture.hpp"
#include "areas/business_data/store.hpp"
#include "areas/reports/store.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "support/http_client.hpp"

namespace plivon::reports_test {
namespace {

using reports::LineSource;
using reports::ReportFrame;

struct KeptRow {
    std::string business_id;
    std::string outlet_id;
    std::string business_date;
    std::optional<std::string> item_id;
    std::string item_name;
    std::int64_t quantity_micros = 0;
    std::int64_t total_micros = 0;
    std::int64_t line_count = 0;
    bool operator==(const KeptRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(KeptRow, (),
                      (business_id, outlet_id, business_date, item_id, item_name, quantity_micros, total_micros,
                       line_count))

constexpr const char* kKeptRows =
    "SELECT business_id, outlet_id, business_date, item_id, item_name, quantity_micros, total_micros, line_count"
    " FROM report_item_days ORDER BY business_id, outlet_id, business_date, item_id, item_name";

std::string day_of_2024(int index) {
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (index >= month_days[month]) index -= month_days[month++];
    return fmt::format("2024-{:02}-{:02}", month + 1, index + 1);
}

class ItemDays : public bills_test::BillFixture {
protected:
    db::DbPool& pool() { return server_->pool(); }

    static ReportFrame frame(std::string start, std::string end, std::optional<std::string> outlet = std::nullopt) {
        ReportFrame f;
        f.business_id = "biz-1";
        f.range_start = std::move(start);
        f.range_end = std::move(end);
        f.outlet = std::move(outlet);
        f.offset_modifier = "+0 minutes";
        return f;
    }

    // Each moved figure of the frame, from the day rows and from the lines,
    // as their JSON text (every digit of every amount, in reply order).
    void expect_same_figures(const ReportFrame& f) {
        const std::string where = f.range_start + ".." + f.range_end + " " + f.outlet.value_or("every outlet");
        auto top_days = reports::top_items_from(pool(), f, LineSource::item_days);
        auto top_lines = reports::top_items_from(pool(), f, LineSource::lines);
        ASSERT_TRUE(top_days && top_lines) << where;
        EXPECT_EQ(json::to_json(*top_days), json::to_json(*top_lines)) << where;
        auto cat_days = reports::category_sales_from(pool(), f, LineSource::item_days);
        auto cat_lines = reports::category_sales_from(pool(), f, LineSource::lines);
        ASSERT_TRUE(cat_days && cat_lines) << where;
        EXPECT_EQ(json::to_json(*cat_days), json::to_json(*cat_lines)) << where;
        auto items_days = reports::item_sales_from(pool(), f, LineSource::item_days);
        auto items_lines = reports::item_sales_from(pool(), f, LineSource::lines);
        ASSERT_TRUE(items_days && items_lines) << where;
        EXPECT_EQ(json::to_json(*items_days), json::to_json(*items_lines)) << where;
    }

    // The year over every range the test compares: the year, each month, a
    // handful of single days, a range that starts and ends mid-month, and the
    // same for each outlet.
    void expect_same_figures_over_the_year() {
        std::vector<std::pair<std::string, std::string>> ranges = {{"2024-01-01", "2024-12-31"},
                                                                   {"2024-02-10", "2024-08-20"},
                                                                   {"2025-03-14", "2025-03-14"},
                                                                   {"2024-01-01", "2025-12-31"}};
        for (int m = 1; m <= 12; ++m)
            ranges.emplace_back(fmt::format("2024-{:02}-01", m), fmt::format("2024-{:02}-31", m));
        for (int d : {0, 45, 59, 60, 200, 365}) ranges.emplace_back(day_of_2024(d), day_of_2024(d));
        for (const auto& [start, end] : ranges) {
            for (const auto& outlet : {std::optional<std::string>{}, std::optional<std::string>{"out-1"},
                                       std::optional<std::string>{"out-2"}}) {
                expect_same_figures(frame(start, end, outlet));
            }
        }
    }

    std::vector<KeptRow> kept() {
        auto rows = pool().query_all<KeptRow>(kKeptRows);
        EXPECT_TRUE(rows) << rows.error().text();
        return rows ? *rows : std::vector<KeptRow>{};
    }

    // The year 2024 of two outlets: some 3,000 bills of up to five lines,
    // among them lines without an item, an uncategorised item whose id is
    // "custom", quantities in fractions and amounts whose binary sums leave
    // residue; bills of every status, a few removed.
    void generate_year() {
        std::mt19937 rng(2024);
        auto tx = db::begin_immediate(pool());
        ASSERT_TRUE(tx);
        auto& c = tx->conn();
        for (int i = 0; i < 6; ++i) {
            run_on(c, "INSERT INTO categories (id, business_id, name) VALUES (?, 'biz-1', ?)", fmt::format("cat-{}", i),
                   fmt::format("Category {}", i % 5));  // two categories share a name
        }
        for (int i = 0; i < 30; ++i) {
            run_on(c, "INSERT INTO items (id, business_id, name, category_id) VALUES (?, 'biz-1', ?, ?)",
                   fmt::format("item-{}", i), fmt::format("Item {}", i),
                   i % 7 == 6 ? std::optional<std::string>()
                              : std::optional<std::string>(fmt::format("cat-{}", i % 6)));
        }
        run_on(c, "INSERT INTO items (id, business_id, name) VALUES ('custom', 'biz-1', 'Open item')");
        const char* statuses[] = {"paid", "paid", "paid", "paid", "paid", "paid", "unpaid", "partial", "cancelled"};
        const double quantities[] = {1, 1, 2, 0.5, 0.25, 1.5, 3, 0.333};
        const double prices[] = {10.1, 0.1, 0.2, 99.99, 45.5, 12.35, 0.3, 250};
        int line_no = 0;
        for (int b = 0; b < 3000; ++b) {
            const std::string bill = fmt::format("gen-bill-{}", b);
            const std::string date = day_of_2024(static_cast<int>(rng() % 366));
            const char* outlet = rng() % 3 == 0 ? "out-2" : "out-1";
            const std::string created = fmt::format("{}T{:02}:{:02}:00.000Z", date, rng() % 24, rng() % 60);
            run_on(c,
                   "INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, status, business_date,"
                   " created_at, deleted_at) VALUES (?, 'biz-1', ?, ?, 100, ?, ?, ?, ?)",
                   bill, outlet, bill, statuses[rng() % 9], date, created,
                   rng() % 50 == 0 ? std::optional<std::string>("2024-12-31") : std::nullopt);
            // Most bills have one order; some have two.
            const int orders = rng() % 8 == 0 ? 2 : 1;
            for (int o = 0; o < orders; ++o) {
                const std::string order = fmt::format("{}-o{}", bill, o);
                run_on(c,
                       "INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date)"
                       " VALUES (?, 'biz-1', ?, ?, ?, ?)",
                       order, outlet, bill, order, date);
                const int lines = 1 + static_cast<int>(rng() % 5);
                for (int l = 0; l < lines; ++l) {
                    const unsigned pick = rng() % 34;
                    std::optional<std::string> item_id;
                    std::string name;
                    if (pick < 30) {
                        item_id = fmt::format("item-{}", pick);
                        name = fmt::format("Item {}", pick);
                        if (pick == 3 && rng() % 2 == 0) name = "Item 3 (renamed)";
                    } else if (pick < 32) {
                        name = pick == 30 ? "Open item" : "Corkage";
                    } else {
                        item_id = "custom";
                        name = "Open item";
                    }
                    const double quantity = quantities[rng() % 8];
                    const double total = prices[rng() % 8] * quantity;  // residue left in on purpose
                    run_on(c,
                           "INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity,"
                           " item_total) VALUES (?, 'biz-1', ?, ?, ?, ?, ?)",
                           fmt::format("gen-line-{}", ++line_no), order, item_id, name, quantity, total);
                }
            }
        }
        // An order without a bill is in no figure.
        run_on(c,
               "INSERT INTO orders (id, business_id, outlet_id, order_number, business_date)"
               " VALUES ('gen-open', 'biz-1', 'out-1', 'gen-open', '2024-03-01')");
        run_on(c,
               "INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, item_total)"
               " VALUES ('gen-open-l', 'biz-1', 'gen-open', 'item-1', 'Item 1', 4, 40)");
        ASSERT_TRUE(tx->commit());
    }

    // The changes a year sees after its bills were written.
    void change_the_year() {
        // A paid bill is unpaid, another voided, one removed, one moved to
        // another day and one to the other outlet.
        run("UPDATE bills SET status = 'unpaid' WHERE id = 'gen-bill-10' OR id = 'gen-bill-11'");
        run("UPDATE bills SET status = 'cancelled' WHERE id = 'gen-bill-12'");
        run("UPDATE bills SET deleted_at = '2024-12-31' WHERE id = 'gen-bill-13'");
        run("UPDATE bills SET business_date = '2024-07-04' WHERE id = 'gen-bill-14'");
        run("UPDATE bills SET outlet_id = 'out-2' WHERE id = 'gen-bill-15'");
        run("UPDATE bills SET status = 'paid', deleted_at = NULL WHERE id IN ('gen-bill-16', 'gen-bill-17')");
        // Lines changed, removed and moved; an order put on another bill and
        // one taken off its bill.
        run("UPDATE order_items SET quantity = quantity + 1, item_total = item_total + 0.1"
            " WHERE order_id IN ('gen-bill-20-o0', 'gen-bill-21-o0')");
        run("UPDATE order_items SET item_id = 'item-5', item_name = 'Item 5' WHERE order_id = 'gen-bill-22-o0'");
        run("DELETE FROM order_items WHERE order_id = 'gen-bill-23-o0'");
        run("UPDATE order_items SET order_id = 'gen-bill-25-o0' WHERE order_id = 'gen-bill-24-o0'");
        run("UPDATE orders SET bill_id = 'gen-bill-27' WHERE id = 'gen-bill-26-o0'");
        run("UPDATE orders SET bill_id = NULL WHERE id = 'gen-bill-28-o0'");
        run("UPDATE orders SET bill_id = 'gen-bill-29' WHERE id = 'gen-open'");
        // Pulled from the cloud, in the shapes of the bill pull's upserts: a
        // bill here already comes back paid from the other outlet, and a new
        // paid bill arrives before its order and lines, a line then again
        // with another quantity.
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, status, business_date)"
            " VALUES ('gen-bill-30', 'biz-1', 'out-2', 'gen-bill-30', 100, 'paid', '2024-11-11')"
            " ON CONFLICT(id) DO UPDATE SET outlet_id = excluded.outlet_id, status = excluded.status,"
            " deleted_at = excluded.deleted_at");
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, status, business_date)"
            " VALUES ('pulled-1', 'biz-1', 'out-1', 'pulled-1', 100, 'paid', '2024-06-01')");
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date)"
            " VALUES ('pulled-1-o', 'biz-1', 'out-1', 'pulled-1', 'pulled-1-o', '2024-06-01')"
            " ON CONFLICT(id) DO UPDATE SET bill_id = excluded.bill_id");
        for (double quantity : {2.0, 3.0}) {
            run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, item_total)"
                " VALUES ('pulled-1-l', 'biz-1', 'pulled-1-o', 'item-2', 'Item 2', ?, ?)"
                " ON CONFLICT(id) DO UPDATE SET quantity = excluded.quantity, item_total = excluded.item_total",
                quantity, quantity * 0.1);
        }
        // An item moves to another category, and a category is renamed: the
        // figures show both at once.
        run("UPDATE items SET category_id = 'cat-5' WHERE id = 'item-0'");
        run("UPDATE categories SET name = 'Renamed' WHERE id = 'cat-1'");
    }

    // A paid bill rung up, paid, unpaid, paid in full again, and one voided,
    // through the till's routes, on the pinned day 2025-03-14.
    void ring_up_through_the_routes() {
        order({.id = "till-1", .subtotal = 30});
        line("till-1-l2", "till-1", "cake", 0.5);
        const std::string paid = create_bill({"till-1"})["id"].get<std::string>();
        ASSERT_EQ(pay(paid, 30).status, 201u);
        order({.id = "till-2", .subtotal = 20});
        const std::string unpaid = create_bill({"till-2"})["id"].get<std::string>();
        ASSERT_EQ(pay(unpaid, 10).status, 201u);
        ASSERT_EQ(pay(unpaid, 10).status, 201u);
        ASSERT_EQ(put("/bills/" + unpaid + "/unpay", "").status, 200u);
        order({.id = "till-3", .subtotal = 10});
        const std::string voided = create_bill({"till-3"})["id"].get<std::string>();
        ASSERT_EQ(post("/bills/" + voided + "/void", R"({"reason":"wrong table"})").status, 200u);
        order({.id = "till-4", .subtotal = 10});
        const std::string settled = create_bill({"till-4"})["id"].get<std::string>();
        ASSERT_EQ(put("/bills/" + settled + "/pay", R"({"payment_method":"cash"})").status, 200u);
        ASSERT_EQ(bill_column(paid, "status"), "paid");
        ASSERT_EQ(bill_column(unpaid, "status"), "unpaid");
        ASSERT_EQ(bill_column(settled, "status"), "paid");
    }

    // What the migration builds from the rows, run again on this database.
    std::vector<KeptRow> rebuilt() {
        const auto& all = db::embedded_migrations();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [](const db::SchemaMigration& m) { return m.version == 86; });
        EXPECT_NE(it, all.end());
        if (it == all.end()) return {};
        auto ran = pool().execute_batch(it->sql);
        EXPECT_TRUE(ran) << ran.error().text();
        return kept();
    }
};

TEST_F(ItemDays, EveryFigureOfTheYearFromTheDayRowsEqualsTheLinesSum) {
    generate_year();
    // The year holds figures worth comparing: every category, the lines
    // without an item and the "custom" item among the item sales.
    auto year = reports::item_sales_from(pool(), frame("2024-01-01", "2024-12-31"), LineSource::lines);
    ASSERT_TRUE(year);
    EXPECT_GT(year->size(), 30u);
    EXPECT_TRUE(std::any_of(year->begin(), year->end(), [](const auto& r) { return r.name == "Corkage"; }));
    expect_same_figures_over_the_year();

    change_the_year();
    ring_up_through_the_routes();
    expect_same_figures_over_the_year();
    // The routes' bills count on their day; the unpaid and voided do not.
    auto day = reports::item_sales_from(pool(), frame("2025-03-14", "2025-03-14"), LineSource::item_days);
    ASSERT_TRUE(day);
    EXPECT_EQ(json::to_json(*day),
              R"([{"id":"bread","name":"Item bread","category":"Uncategorized","quantity":2.0,"total_amount":20.0,)"
              R"("item_id":"bread","item_name":"Item bread","category_name":"Uncategorized","quantity_sold":2.0,)"
              R"("total_revenue":20.0},{"id":"cake","name":"Item cake","category":"Uncategorized","quantity":0.5,)"
              R"("total_amount":5.0,"item_id":"cake","item_name":"Item cake","category_name":"Uncategorized",)"
              R"("quantity_sold":0.5,"total_revenue":5.0}])");

    // The category change shows in the figure read from the day rows.
    auto categories = reports::category_sales_from(pool(), frame("2024-01-01", "2024-12-31"), LineSource::item_days);
    ASSERT_TRUE(categories);
    EXPECT_TRUE(std::any_of(categories->begin(), categories->end(),
                            [](const auto& c) { return c.category_name == "Renamed"; }));

    // The migration's rebuild from the rows is what the writes kept.
    const auto kept_rows = kept();
    EXPECT_GT(kept_rows.size(), 1000u);
    EXPECT_EQ(rebuilt(), kept_rows);

    // The wipe empties the day rows with the bills.
    {
        auto tx = db::begin_immediate(pool());
        ASSERT_TRUE(tx);
        auto wiped = business_data::store::delete_business_tables(tx->conn());
        ASSERT_TRUE(wiped) << wiped.error().table << ": " << wiped.error().error.text();
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM report_item_days"), 0);
}

// Amounts are summed exactly: two lines of 0.1 and 0.2 make 0.3, not the
// 0.30000000000000004 of adding the binary fractions.
TEST_F(ItemDays, AmountsAddUpExactlyOnEveryPath) {
    order({.id = "o1", .subtotal = 0.3, .with_line = false});
    run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, item_total)"
        " VALUES ('l1', 'biz-1', 'o1', 'bread', 'Bread', 0.1, 0.1), ('l2', 'biz-1', 'o1', 'bread', 'Bread', 0.2, 0.2)");
    const std::string id = create_bill({"o1"})["id"].get<std::string>();
    ASSERT_EQ(pay(id, 0.3).status, 201u);
    for (const char* query : {"start_date=2025-03-14&end_date=2025-03-14",
                              "start_date=2025-03-14&end_date=2025-03-14&start_time=00:00&end_time=23:59"}) {
        auto r = get(std::string("/reports/item-sales?") + query);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body,
                  R"([{"id":"bread","name":"Bread","category":"Uncategorized","quantity":0.3,"total_amount":0.3,)"
                  R"("item_id":"bread","item_name":"Bread","category_name":"Uncategorized","quantity_sold":0.3,)"
                  R"("total_revenue":0.3}])")
            << query;
    }
    auto dashboard = get("/reports/dashboard?start_date=2025-03-14&end_date=2025-03-14").json();
    EXPECT_EQ(dashboard["top_items"].dump(),
              R"([{"item_id":"bread","item_name":"Bread","quantity_sold":0.3,"total_revenue":0.3}])");
    EXPECT_EQ(dashboard["category_sales"].dump(),
              R"([{"category_id":null,"category_name":"Uncategorized","item_count":1,"quantity_sold":0.3,)"
              R"("total_revenue":0.3}])");
}

// The day rows serve whole business days; item sales within a time of day
// read the lines. A day row made wrong on purpose shows which path a reply
// took.
TEST_F(ItemDays, ItemSalesWithinATimeOfDayReadTheLines) {
    const std::string id = bill_of("o1", 10);
    ASSERT_EQ(pay(id, 10).status, 201u);
    run("UPDATE report_item_days SET total_micros = total_micros + 1000000");
    auto whole_day = get("/reports/item-sales?start_date=2025-03-14&end_date=2025-03-14").json();
    ASSERT_EQ(whole_day.size(), 1u);
    EXPECT_EQ(whole_day[0]["total_amount"], 11.0);
    auto dashboard = get("/reports/dashboard?start_date=2025-03-14&end_date=2025-03-14").json();
    EXPECT_EQ(dashboard["top_items"][0]["total_revenue"], 11.0);
    auto windowed = get("/reports/item-sales?start_date=2025-03-14&end_date=2025-03-14&start_time=00:00&end_time=23:59")
                        .json();
    ASSERT_EQ(windowed.size(), 1u);
    EXPECT_EQ(windowed[0]["total_amount"], 10.0);
    auto outside = get("/reports/item-sales?start_date=2025-03-14&end_date=2025-03-14&start_time=11:00&end_time=12:00")
                       .json();
    EXPECT_EQ(outside.size(), 0u);
}

// Items of one quantity come in the order of their id, so the ten top items
// are the same on either path.
TEST_F(ItemDays, TopItemsOfOneQuantityComeInTheOrderOfTheirId) {
    order({.id = "o1", .subtotal = 100, .with_line = false});
    for (int i = 11; i >= 0; --i) line(fmt::format("l{}", i), "o1", fmt::format("it-{:02}", i), 1);
    const std::string id = create_bill({"o1"})["id"].get<std::string>();
    ASSERT_EQ(pay(id, 100).status, 201u);
    auto top = get("/reports/dashboard?start_date=2025-03-14&end_date=2025-03-14").json()["top_items"];
    ASSERT_EQ(top.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(top[i]["item_id"], fmt::format("it-{:02}", i));
    expect_same_figures(frame("2025-03-14", "2025-03-14"));
}

}  // namespace
}  // namespace plivon::reports_test
