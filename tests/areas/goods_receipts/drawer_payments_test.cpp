// Paying a supplier from the drawer with a delivery: the voucher it writes,
// who may pay and from which drawer, the drawer's limit (also against eight
// tills paying at once), and a retry of a paid delivery.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/suppliers/supplier_fixture.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::goods_receipts_test {
namespace {

using staff_test::error_of;
using suppliers_test::SupplierFixture;

using nlohmann::json;

constexpr const char* kAddCash =
    "If more cash was added (from the owner or the bank), record it first as Cash In, then pay.";

class DrawerPayments : public SupplierFixture {
protected:
    void SetUp() override {
        SupplierFixture::SetUp();
        supplier("sup-1", "Dairy");
        shift({.id = "d-1", .opening_cash = 1000});
    }

    // A delivery of one loaf paid with `paid` from a drawer.
    test::HttpResponse pay(const std::string& paid, const std::string& drawer = "d-1", const std::string& id = "") {
        std::string body = R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":2}],)";
        if (!id.empty()) body += R"("id":")" + id + R"(",)";
        body += R"("paid_now":)" + paid + R"(,"cash_shift_id":")" + drawer + R"("})";
        return receipt(body);
    }
};

TEST_F(DrawerPayments, APaymentIsACashOutVoucherOfTheDrawer) {
    auto r = pay("300");
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string voucher = r.json()["petty_cash_transaction_id"];
    EXPECT_EQ(voucher.size(), 36u);
    EXPECT_EQ(scalar("SELECT petty_cash_transaction_id FROM supplier_receipts"), voucher);
    EXPECT_EQ(scalar("SELECT staff_id || '|' || cash_shift_id || '|' || transaction_type || '|' || amount || '|' || "
                     "category || '|' || description || '|' || status || '|' || approved_by || '|' || approved_at || "
                     "'|' || transaction_date || '|' || supplier_id || '|' || outlet_id FROM petty_cash_transactions "
                     "WHERE id = ?",
                     voucher),
              "st-asha|d-1|cash_out|300.0|Supplier payment|Paid on delivery: Dairy|approved|st-asha|"
              "2025-03-14T10:00:00.000Z|2025-03-14T10:00:00.000Z|sup-1|out-1");
    EXPECT_EQ(scalar(
                  "SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM pending_sync ORDER BY rowid)"),
              "supplier_receipt,petty_cash_transaction,inventory_level,inventory_transaction");

    // Above the outlet's approval limit it waits, and still counts against
    // the drawer: 700 is left, not 1000.
    run("UPDATE outlets SET settings = '{\"petty_cash_approval_limit\":0}' WHERE id = 'out-1'");
    r = pay("600");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(scalar("SELECT status || '|' || COALESCE(approved_by, '-') || '|' || COALESCE(approved_at, '-') FROM "
                     "petty_cash_transactions WHERE amount = 600"),
              "pending|-|-");
    r = pay("100.01");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(error_of(r), std::string("The drawer should have 100.00. ") + kAddCash);
    EXPECT_EQ(r.json()["expected"], 100.0);
    EXPECT_EQ(r.json()["reason"], "cash_out_above_drawer");
    // To the paisa is allowed.
    EXPECT_EQ(pay("100").status, 201u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_receipts"), 3);
}

TEST_F(DrawerPayments, OnlyAnOpenDrawerOfTheOutletAndTheRightToPay) {
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-zed', 'biz-2', 'Zed', 'Z1')");
    shift({.id = "locked", .opening_cash = 500, .locked_at = "2025-03-14T09:00:00.000Z"});
    shift({.id = "at-out-2", .opening_cash = 500, .outlet_id = "out-2"});
    shift({.id = "theirs", .opening_cash = 500, .staff_id = "st-zed", .outlet_id = "out-9", .business_id = "biz-2"});
    const std::string before = footprint();
    for (const char* drawer : {"locked", "at-out-2", "theirs", "nobody", ""}) {
        auto r = pay("10", drawer);
        EXPECT_EQ(r.status, 409u) << drawer;
        EXPECT_EQ(r.body, R"({"error":"No cash drawer is open to pay from"})") << drawer;
    }
    auto r = receipt(
        R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":2}],"paid_now":5})");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(pay("1e300").status, 409u);
    EXPECT_EQ(footprint(), before);

    // Blind counting hides the amount.
    setting("hide_expected_cash_until_counted", "true");
    r = pay("1000.01");
    EXPECT_EQ(r.body, std::string(R"({"error":"This is more than the drawer should have. )") + kAddCash +
                          R"(","reason":"cash_out_above_drawer"})");

    // Without a drawer right no payment, but the delivery itself is fine.
    as_clerk();
    r = pay("10");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"error":"You may not pay from the drawer"})");
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(pay("0", "").status, 201u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM petty_cash_transactions"), 0);

    // An owner account pays through the staff row linked to it, and without
    // one is told to sign in with a staff PIN.
    run("INSERT INTO users (id, email, password) VALUES ('user-boss', 'boss@example.com', 'x')");
    as("owner", {}, "biz-1", "out-1", "user-boss");
    r = pay("10");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(error_of(r),
              "This login is not linked to a staff member. Sign in with a staff PIN to pay from the drawer.");
    staff("st-boss", "Boss", "B1", "biz-1", "user-boss");
    r = pay("10");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(scalar("SELECT staff_id FROM petty_cash_transactions"), "st-boss");
}

TEST_F(DrawerPayments, EightTillsPayingFromOneDrawerNeverOverdrawIt) {
    const std::string token = this->token({.role = "storekeeper",
                                           .permissions = {"stock:manage", "cash_shifts:operate"},
                                           .outlet = "out-1",
                                           .sub = "st-asha"});
    // Each delivery is paid 300 from a drawer of 1000: three fit.
    EXPECT_EQ(at_once(8, token,
                      R"({"supplier_id":"sup-1","lines":[{"item_id":"bread","quantity":1,"unit_cost":300}],)"
                      R"("paid_now":300,"cash_shift_id":"d-1"})"),
              (std::map<unsigned, int>{{201u, 3}, {409u, 5}}));
    EXPECT_EQ(scalar<double>("SELECT SUM(amount) FROM petty_cash_transactions"), 900.0);
    // A refused payment took its delivery back with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_receipts"), 3);
    EXPECT_EQ(level_of("bread"), 3.0);
    // Three receipts, vouchers and movements; the one level once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 10);
}

TEST_F(DrawerPayments, ARetryOfAPaidDeliveryIsNotPaidTwice) {
    const std::string id = "0b7e1f52-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    ASSERT_EQ(pay("500", "d-1", id).status, 201u);
    const std::string before = footprint();
    EXPECT_EQ(pay("500", "d-1", id).status, 200u);
    EXPECT_EQ(pay("500.004", "another drawer", id).status, 200u);
    EXPECT_EQ(pay("0", "d-1", id).status, 409u);
    EXPECT_EQ(pay("499", "d-1", id).status, 409u);
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(scalar<double>("SELECT SUM(amount) FROM petty_cash_transactions"), 500.0);

    // The voucher gone: the receipt still names it, and a retry that pays
    // no longer matches.
    run("DELETE FROM petty_cash_transactions");
    auto r = pay("500", "d-1", id);
    EXPECT_EQ(r.status, 409u);
    EXPECT_FALSE(r.json()["receipt"]["petty_cash_transaction_id"].is_null());
}

}  // namespace
}  // namespace plivon::goods_receipts_test
