/*
 * Lays down by direct SQL what a credit note request needs to find, then sends that request to the
 * running server. A bill is made first and its lines after it, because both derive the order's id
 * from the bill's id. Stock levels, recipes and accounts are extras for tests that look at
 * inventory or the journal. issue posts the request without judging the answer, and written_rows
 * and level_of show a test what it left in the database.
 */
#pragma once
// The real server with two businesses, their outlets and menu items, and
// builders for paid bills with order lines, stock levels, recipes and a
// chart of accounts, laid down as the bill routes leave them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/staff_fixture.hpp"

namespace plivon::credit_notes_test {

using nlohmann::json;

// One order line as a test describes it. The defaults give one unit at no price and no tax; the
// two variant fields are stored as NULL when left empty.
struct SoldLine {
    std::string id;
    std::string item_id;
    std::string item_name;
    double quantity = 1;
    double unit_price = 0;
    double tax_rate = 0;
    bool tax_inclusive = false;
    std::optional<std::string> variant_id = std::nullopt;
    std::optional<std::string> variant_name = std::nullopt;
};

class CreditNotes : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // out-1 and out-2 share a business, which lets tests tell outlet settings from numbering
        // per business; out-x belongs to biz-2.
        seed().outlets(
            {{.id = "out-1"}, {.id = "out-2", .name = "Annex"}, {.id = "out-x", .business = "biz-2", .name = "Other"}});
        run("INSERT INTO items (id, business_id, name) VALUES ('paneer', 'biz-1', 'Paneer Tikka')");
        run("INSERT INTO items (id, business_id, name) VALUES ('burger', 'biz-1', 'Burger')");
        run("INSERT INTO items (id, business_id, name) VALUES ('cola', 'biz-1', 'Cola')");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('flour', 'biz-1', 'Flour', 'kg')");
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('oil', 'biz-1', 'Oil', 'litre')");
    }

    // A bill with one order; its lines come with `line`.
    void bill(const std::string& id, const std::string& status = "paid", double subtotal = 0, double discount = 0,
              const std::string& outlet = "out-1", const std::string& business_date = "2025-02-10",
              const std::string& business = "biz-1") {
        // subtotal and discount are stored as given, not added up from the lines. A test that
        // wants a discount passes both: 200 with 20 off makes the ten percent taken from a
        // returned line.
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, subtotal, discount_amount, status, "
            "business_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            id, business, outlet, "B-" + id, subtotal, discount, status, business_date);
        // The order is marked paid whatever the bill's status.
        run("INSERT INTO orders (id, business_id, outlet_id, order_number, status, business_date, bill_id) "
            "VALUES (?, ?, ?, ?, 'paid', ?, ?)",
            "o-" + id, business, outlet, "o-" + id, business_date, id);
    }
    // Needs bill to have been called with this id and business. item_total is quantity times unit
    // price, before the bill's discount.
    void line(const std::string& bill_id, const SoldLine& l, const std::string& business = "biz-1") {
        run("INSERT INTO order_items (id, business_id, order_id, item_id, variant_id, item_name, variant_name, "
            "quantity, unit_price, item_total, tax_rate, tax_inclusive) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            l.id, business, "o-" + bill_id, l.item_id, l.variant_id, l.item_name, l.variant_name, l.quantity,
            l.unit_price, l.quantity * l.unit_price, l.tax_rate, l.tax_inclusive ? 1 : 0);
    }
    void level(const std::string& item, double quantity, const std::string& outlet = "out-1") {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES (?, 'biz-1', ?, ?, ?, '2025-02-10T08:00:00Z')",
            "lv-" + outlet + "-" + item, outlet, item, quantity);
    }
    // Empty when the item has no level row at that outlet, which differs from a stock of 0.
    std::optional<double> level_of(const std::string& item, const std::string& outlet = "out-1") {
        return scalar<double>("SELECT current_quantity FROM inventory_levels WHERE item_id = ? AND outlet_id = ?", item,
                              outlet);
    }
    // yield is a percentage, and a recipe given no variant is stored with a NULL variant_id.
    void recipe(const std::string& id, const std::string& item, const std::string& ingredient, double quantity,
                const std::string& unit, double yield, const std::optional<std::string>& variant = std::nullopt) {
        run("INSERT INTO item_ingredients (id, business_id, item_id, variant_id, ingredient_id, quantity, unit, "
            "yield_percentage) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?)",
            id, item, variant, ingredient, quantity, unit, yield);
    }
    // The chart of accounts of biz-1, with the codes given.
    void accounts(const std::vector<std::string>& codes) {
        for (const std::string& code : codes) {
            run("INSERT INTO accounting_accounts (id, business_id, code, name, type) VALUES (?, 'biz-1', ?, ?, "
                "'asset')",
                "acc-" + code, code, "Account " + code);
        }
    }

    // POST /credit-notes for the bill, returning (order line, quantity) pairs.
    test::HttpResponse issue(const std::string& bill_id, const std::vector<std::pair<std::string, double>>& lines,
                             const std::string& refund_type = "cash") {
        // Starts as an array so that a return without lines sends [] and not null.
        json items = json::array();
        for (const auto& [id, quantity] : lines) items.push_back({{"order_item_id", id}, {"quantity", quantity}});
        json body = {
            {"bill_id", bill_id}, {"reason", "Customer returned"}, {"refund_type", refund_type}, {"items", items}};
        return post("/credit-notes", body.dump());
    }

    // Rows a credit note request may leave behind; all 0 after a refusal.
    std::int64_t written_rows() {
        // Counts over the whole database, so once a note has been issued, compare with an earlier
        // value instead of 0. Stock levels are not included; read those with level_of.
        return count(
            "SELECT (SELECT COUNT(*) FROM credit_notes) + (SELECT COUNT(*) FROM credit_note_items) + "
            "(SELECT COUNT(*) FROM pending_sync) + (SELECT COUNT(*) FROM inventory_transactions) + "
            "(SELECT COUNT(*) FROM journal_entries) + (SELECT COUNT(*) FROM journal_lines)");
    }
};

}  // namespace plivon::credit_notes_test
