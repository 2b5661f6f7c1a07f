#pragma once
// The drawer fixture (two businesses, outlets in UTC, the clock pinned on
// 2025-03-14, staff Asha and Ravi) with the caller signed in as Asha at
// out-1, and builders for vouchers, categories and suppliers.

#include <optional>
#include <string>

#include "areas/cash_shifts/cash_shift_fixture.hpp"

namespace plivon::petty_cash_test {

using cash_shifts_test::error_of;
using cash_shifts_test::ShiftRow;

class PettyCashFixture : public cash_shifts_test::CashShiftFixture {
protected:
    void SetUp() override {
        CashShiftFixture::SetUp();
        as_cashier();
    }

    // A cashier who operates drawers and nothing else, signed in as Asha.
    void as_cashier(const std::string& sub = "st-asha") {
        as("cashier", {"cash_shifts:operate"}, "biz-1", "out-1", sub);
    }

    test::HttpResponse voucher(const std::string& body) { return post("/accounting/petty-cash", body); }

    void outlet_settings(const std::string& json, const std::string& outlet = "out-1") {
        run("UPDATE outlets SET settings = ? WHERE id = ?", json, outlet);
    }
    void category(const std::string& id, const std::string& name, std::int64_t order, bool deleted = false,
                  const std::string& business = "biz-1") {
        run("INSERT INTO expense_categories (id, business_id, name, display_order, created_at, updated_at, deleted_at) "
            "VALUES (?, ?, ?, ?, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', ?)",
            id, business, name, order, deleted ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt);
    }
    void supplier(const std::string& id, const std::string& business = "biz-1") {
        run("INSERT INTO suppliers (id, business_id, name) VALUES (?, ?, ?)", id, business, "Supplier " + id);
    }

    // What a refused request must not have left behind.
    std::int64_t writes() {
        return count(
            "SELECT (SELECT COUNT(*) FROM petty_cash_transactions) + (SELECT COUNT(*) FROM pending_sync) + "
            "(SELECT COUNT(*) FROM audit_log)");
    }
};

}  // namespace plivon::petty_cash_test
