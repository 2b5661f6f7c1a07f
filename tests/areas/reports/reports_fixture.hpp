/*
 * Starts the test server with outlets of two businesses and writes report rows straight into the
 * database, so a test can hold states such as a cancelled bill without going through the routes.
 * The builders depend on each other by id: a bill comes first, an order copies its business,
 * outlet and date from that bill, and lines name the order. Payments and credit notes name the
 * bill but carry a date of their own, which may differ from the bill's.
 */
#pragma once
// The server with two outlets of one business and small builders for the
// rows the reports read (bills, orders, lines, payments, credit notes).

#include <string>

#include "support/staff_fixture.hpp"

namespace plivon::staff_test {

class ReportsFixture : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1", .timezone = "Asia/Kolkata"},
                        {.id = "out-2", .name = "East", .timezone = "America/New_York"},
                        {.id = "out-9", .business = "biz-2", .name = "Theirs", .timezone = "Asia/Kolkata"}});
    }

    // Tests fill this with designated initializers, which must follow the order of declaration, so
    // moving a field breaks their builds.
    struct BillSpec {
        std::string id;
        std::string date;
        std::string status = "paid";
        double total = 0.0;
        double tax = 0.0;
        double discount = 0.0;
        // Not derived from `date`: a bill dated 2024-05-02 still counts as created on 1 May at
        // 06:00 UTC unless the test says otherwise.
        std::string created_at = "2024-05-01 06:00:00";
        std::string outlet = "out-1";
        std::string number = "";
        std::string business = "biz-1";
    };
    void bill(const BillSpec& b) {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, total_tax_amount,"
            " discount_amount, status, business_date, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            b.id, b.business, b.outlet, b.number.empty() ? b.id : b.number, b.total, b.tax, b.discount, b.status,
            b.date, b.created_at);
    }
    void order(const std::string& id, const std::string& bill_id, const std::optional<std::string>& tax_breakdown = {},
               bool deleted = false) {
        // The SELECT yields one row per matching bill, so an unknown `bill_id` inserts nothing and
        // raises no error.
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date, tax_breakdown,"
            " deleted_at) SELECT ?, business_id, outlet_id, id, ?, business_date, ?, ? FROM bills WHERE id = ?",
            id, id, tax_breakdown, deleted ? std::optional<std::string>("2024-01-01") : std::nullopt, bill_id);
    }
    void line(const std::string& order_id, const std::optional<std::string>& item_id, const std::string& name,
              double quantity, double total) {
        // The counter runs on across the tests of one process, so line ids never repeat there.
        static int n = 0;
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, item_total)"
            " VALUES (?, 'biz-1', ?, ?, ?, ?, ?)",
            "line-" + std::to_string(++n), order_id, item_id, name, quantity, total);
    }
    void payment(const std::string& bill_id, const std::string& method, double amount, const std::string& date,
                 const std::string& created_at = "2024-05-01 06:00:00") {
        static int n = 0;
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at)"
            " VALUES (?, 'biz-1', ?, ?, ?, ?, ?)",
            "pay-" + std::to_string(++n), bill_id, amount, method, date, created_at);
    }
    void credit_note(const std::string& bill_id, double total, double tax, double discount, const std::string& date,
                     const std::string& status = "issued", const std::string& outlet = "out-1") {
        // The outlet is not read from the bill; a note on an out-2 bill has to name out-2.
        static int n = 0;
        const std::string id = "cn-" + std::to_string(++n);
        run("INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, total_amount,"
            " total_tax_amount, discount_amount, reason, refund_type, status, business_date)"
            " VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?, 'returned', 'cash', ?, ?)",
            id, outlet, bill_id, id, total, tax, discount, status, date);
    }
};

}  // namespace plivon::staff_test
