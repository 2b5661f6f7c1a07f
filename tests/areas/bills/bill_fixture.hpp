#pragma once
// The cash-shift fixture (two businesses, outlets in UTC, the clock pinned
// on 2025-03-14T10:00Z, drawers and settings) with builders for the orders
// a bill is made of, their lines, tables and sessions, and the bill routes.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/cash_shifts/cash_shift_fixture.hpp"

namespace plivon::bills_test {

using staff_test::error_of;

// An order as the till leaves it before billing; money figures as given.
struct OrderRow {
    std::string id;
    double subtotal = 100;
    double discount = 0;
    double tax = 0;
    double cgst = 0;
    double sgst = 0;
    std::optional<std::string> table_id;
    std::string outlet_id = "out-1";
    std::string business_date = "2025-03-14";
    std::string business_id = "biz-1";
    // Each order gets one active line unless told otherwise.
    bool with_line = true;
};

class BillFixture : public cash_shifts_test::CashShiftFixture {
protected:
    void order(const OrderRow& o) {
        run("INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, status, subtotal, "
            "discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, business_date) "
            "VALUES (?, ?, ?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?)",
            o.id, o.business_id, o.outlet_id, o.table_id, "N-" + o.id, o.subtotal, o.discount, o.tax, o.cgst, o.sgst,
            o.subtotal - o.discount + o.tax, o.business_date);
        if (o.with_line) line(o.id + "-l1", o.id, "bread", 1, o.business_id);
    }
    void line(const std::string& id, const std::string& order_id, const std::string& item, double quantity,
              const std::string& business = "biz-1", bool cancelled = false) {
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, unit_price, "
            "item_total, cancelled_at) VALUES (?, ?, ?, ?, ?, ?, 10, ?, ?)",
            id, business, order_id, item, "Item " + item, quantity, quantity * 10,
            cancelled ? std::optional<std::string>("2025-03-14T09:00:00Z") : std::nullopt);
    }
    void table(const std::string& id, const std::string& number, const std::string& business = "biz-1") {
        run("INSERT INTO venue_tables (id, business_id, outlet_id, table_number, status) VALUES (?, ?, 'out-1', ?, "
            "'occupied')",
            id, business, number);
    }
    void session(const std::string& id, const std::string& date, const std::string& status = "open",
                 const std::string& outlet = "out-1") {
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, shift_name, status, "
            "opened_at) VALUES (?, 'biz-1', ?, ?, 'Full Day', ?, ?)",
            id, outlet, date, status, date + "T06:00:00.000Z");
    }

    // POST /bills; the new bill's JSON (empty on failure, with the status in
    // `last_`).
    nlohmann::json create_bill(const std::vector<std::string>& order_ids,
                               std::optional<std::string> table_id = std::nullopt) {
        nlohmann::json body = {{"order_ids", order_ids}};
        if (table_id) body["table_id"] = *table_id;
        last_ = post("/bills", body.dump());
        if (last_.status != 201) return nlohmann::json();
        return nlohmann::json::parse(last_.body);
    }
    // A bill of one order of `total` (subtotal, no tax); its id.
    std::string bill_of(const std::string& order_id, double total, const std::string& business_date = "2025-03-14") {
        order({.id = order_id, .subtotal = total, .business_date = business_date});
        auto bill = create_bill({order_id});
        EXPECT_EQ(last_.status, 201) << last_.body;
        return bill.is_object() ? bill["id"].get<std::string>() : std::string();
    }
    test::HttpResponse pay(const std::string& bill_id, double amount, const std::string& extra = "") {
        return post("/payments", R"({"bill_id":")" + bill_id + R"(","payment_method":"cash","amount":)" +
                                     nlohmann::json(amount).dump() + extra + "}");
    }
    std::string bill_column(const std::string& bill_id, const std::string& column) {
        // Column names come from the tests' own literals.
        auto v = server_->pool().query_one<std::optional<std::string>>(
            "SELECT CAST(" + column + " AS TEXT) FROM bills WHERE id = ?", bill_id);
        EXPECT_TRUE(v.has_value());
        return v && *v && **v ? ***v : "<null>";
    }
    double bill_number_value(const std::string& bill_id, const std::string& column) {
        auto v = server_->pool().query_scalar<double>("SELECT " + column + " FROM bills WHERE id = ?", bill_id);
        EXPECT_TRUE(v.has_value());
        return v ? *v : -1;
    }

    test::HttpResponse last_;
};

}  // namespace plivon::bills_test
