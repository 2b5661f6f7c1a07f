/*
 * Writes rows for drawers, bills, payments, petty cash and settings straight into the database, so
 * tests can set up states without going through the routes. The row structs carry defaults that
 * fit together: business biz-1, outlet out-1, 2025-03-14, a drawer opened at 08:00 and bills made
 * at 09:00. Designated initialisers then name just the fields that differ. Figures are stored as
 * given, with no totals worked out from other rows, so a test has to keep amounts and statuses
 * consistent itself. Staff must exist under the ids the drawers use, which SetUp arranges for
 * st-asha and st-ravi.
 */
#pragma once
// The stock fixture (two businesses, outlets in UTC, the clock pinned on
// 2025-03-14) with staff members and builders for drawers, bills, payments
// and petty cash vouchers, so each test arranges only the rows it is about.

#include <optional>
#include <string>

#include "areas/inventory/inventory_fixture.hpp"

namespace plivon::cash_shifts_test {

using staff_test::error_of;

// A drawer row; every field has the value most tests want.
struct ShiftRow {
    std::string id;
    std::string business_date = "2025-03-14";
    // Also written as the row's created_at and updated_at.
    std::string opened_at = "2025-03-14T08:00:00.000Z";
    double opening_cash = 0;
    // Left empty, the drawer is still open.
    std::optional<std::string> locked_at;
    std::string staff_id = "st-asha";
    std::string outlet_id = "out-1";
    std::string business_id = "biz-1";
    // Empty is stored as NULL and means not counted, which differs from a count of 0.
    std::optional<double> first_counted_cash;
    std::optional<double> first_count_expected;
    std::optional<std::string> counted_by;
    std::optional<double> declared_closing_cash;
    std::optional<double> banked_amount;
    double expected_closing_cash = 0;
    // Stores NULL in place of business_date, whatever that field holds.
    bool no_business_date = false;
};

// paid and status are independent here: setting paid equal to total does not make the bill paid.
struct BillRow {
    std::string id;
    double total = 100;
    double paid = 0;
    std::string status = "unpaid";
    std::string business_date = "2025-03-14";
    std::string created_at = "2025-03-14T09:00:00.000Z";
    std::string outlet_id = "out-1";
    std::string business_id = "biz-1";
};

class CashShiftFixture : public inventory_test::InventoryFixture {
protected:
    // The base goes first, since it provides the database the staff rows are written to.
    void SetUp() override {
        InventoryFixture::SetUp();
        staff("st-asha", "Asha", "A1");
        staff("st-ravi", "Ravi", "R1");
    }

    void staff(const std::string& id, const std::string& name, const std::string& code,
               const std::string& business = "biz-1", const std::optional<std::string>& user_id = std::nullopt) {
        seed().staff({.id = id, .name = name, .code = code, .business = business, .user_id = user_id});
    }

    // Columns not listed, such as cash_sales, are left to the table's defaults.
    void shift(const ShiftRow& s) {
        run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, opened_at, "
            "created_at, updated_at, opening_cash, locked_at, first_counted_cash, first_count_expected, counted_by, "
            "declared_closing_cash, banked_amount, expected_closing_cash) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            s.id, s.business_id, s.outlet_id, s.staff_id,
            s.no_business_date ? std::optional<std::string>() : std::optional<std::string>(s.business_date),
            s.opened_at, s.opened_at, s.opened_at, s.opening_cash, s.locked_at, s.first_counted_cash,
            s.first_count_expected, s.counted_by, s.declared_closing_cash, s.banked_amount, s.expected_closing_cash);
    }

    void bill(const BillRow& b) {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, paid_amount, status, "
            "business_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            b.id, b.business_id, b.outlet_id, "B-" + b.id, b.total, b.paid, b.status, b.business_date, b.created_at,
            b.created_at);
    }

    // A payment on a bill (the bill is made for it when it does not exist).
    void payment(const std::string& id, const std::string& bill_id, double amount, const std::string& method = "cash",
                 const std::string& business_date = "2025-03-14",
                 const std::string& created_at = "2025-03-14T09:30:00.000Z", const std::string& outlet = "out-1") {
        // An existing bill is left as it is: the payment does not raise its paid_amount or change
        // its status. A bill made here is paid in full, with total and paid both equal to the
        // amount.
        if (count("SELECT COUNT(*) FROM bills WHERE id = ?", bill_id) == 0) {
            bill({.id = bill_id,
                  .total = amount,
                  .paid = amount,
                  .status = "paid",
                  .business_date = business_date,
                  .created_at = created_at,
                  .outlet_id = outlet});
        }
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at, "
            "updated_at) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?)",
            id, bill_id, amount, method, business_date, created_at, created_at);
    }

    // The voucher is filed under biz-1, out-1 and st-asha even if the drawer given belongs to
    // someone else.
    void petty(const std::string& id, const std::string& shift_id, const std::string& type, double amount,
               const std::string& status = "approved", const std::string& date = "2025-03-14T09:00:00.000Z") {
        run("INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, cash_shift_id, "
            "transaction_type, amount, category, description, status, transaction_date, created_at, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', 'st-asha', ?, ?, ?, 'supplies', 'voucher', ?, ?, ?, ?)",
            id, shift_id, type, amount, status, date, date, date);
    }

    // The id is built from business and key, so setting a key again replaces its row and does not
    // add a second one.
    void setting(const std::string& key, const std::string& value, const std::string& business = "biz-1") {
        run("INSERT OR REPLACE INTO settings (id, business_id, key, value) VALUES (?, ?, ?, ?)", business + "-" + key,
            business, key, value);
    }
};

}  // namespace plivon::cash_shifts_test
