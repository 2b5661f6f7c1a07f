// Reading a bill in full, recalculating it, and resolving it: void (with
// its stock put right), carrying forward and withdrawing its payments.

#include <gtest/gtest.h>

#include <string>

#include "bill_fixture.hpp"

namespace plivon::bills_test {
namespace {

class BillDetail : public BillFixture {};

TEST_F(BillDetail, ShowsActiveLinesWithTheirAddonsAndLivePayments) {
    run("UPDATE businesses SET address = 'Biz Street', gstin = 'GST1' WHERE id = 'biz-1'");
    order({.id = "o1", .subtotal = 30, .with_line = false});
    line("l1", "o1", "bread", 2);
    line("l2", "o1", "cake", 1);
    line("l-cancelled", "o1", "milk", 1, "biz-1", true);
    line("l-zero", "o1", "milk", 0);
    int n = 0;
    for (const char* line_id : {"l1", "l1", "l-cancelled", "l-zero"}) {
        ++n;
        run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name, price) "
            "VALUES (?, 'biz-1', ?, ?, 5)",
            "a" + std::to_string(n), line_id, "Extra " + std::to_string(n));
    }
    run("UPDATE orders SET tax_breakdown = '{not json' WHERE id = 'o1'");
    const std::string id = create_bill({"o1"})["id"];
    ASSERT_EQ(pay(id, 10).status, 201u);
    run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, deleted_at) "
        "VALUES ('withdrawn', 'biz-1', ?, 99, 'cash', '2025-03-14', '2025-03-14T09:00:00Z')",
        id);

    auto r = get("/bills/" + id);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto bill = r.json();
    EXPECT_EQ(bill["business_name"], "One");
    EXPECT_EQ(bill["outlet_name"], "Main");
    EXPECT_EQ(bill["address"], "Biz Street");  // the outlet has none
    EXPECT_EQ(bill["gstin"], "GST1");
    EXPECT_EQ(bill["table_id"], nullptr);
    EXPECT_EQ(r.body.find("\"order_ids\""), r.body.rfind("\"order_ids\""));
    EXPECT_EQ(bill["order_ids"], nlohmann::json::array({"o1"}));
    ASSERT_EQ(bill["orders"].size(), 1u);
    auto order = bill["orders"][0];
    EXPECT_EQ(order["tax_breakdown"], nullptr);
    ASSERT_EQ(order["items"].size(), 2u);
    auto items = order["items"];
    auto l1 = items[0]["id"] == "l1" ? items[0] : items[1];
    auto l2 = items[0]["id"] == "l2" ? items[0] : items[1];
    ASSERT_EQ(l1["addons"].size(), 2u);
    EXPECT_EQ(l1["addons"][0]["addon_name"], "Extra 1");
    EXPECT_FALSE(l2.contains("addons"));
    EXPECT_EQ(l1["tax_inclusive"], false);
    ASSERT_EQ(bill["payments"].size(), 1u);
    EXPECT_DOUBLE_EQ(bill["payments"][0]["amount"].get<double>(), 10);

    // Another business's bill, a deleted one and an unknown id: bare 404.
    run("UPDATE bills SET deleted_at = '2025-03-14T09:30:00Z' WHERE id = ?", id);
    for (const std::string& path : {"/bills/" + id, std::string("/bills/nobody")}) {
        auto missing = get(path);
        EXPECT_EQ(missing.status, 404u);
        EXPECT_EQ(missing.body, "");
    }
}

TEST_F(BillDetail, RepairsDriftedTotalsByTheRoundOffUnit) {
    setting("billing_round_off_unit", "1");
    order({.id = "o1", .subtotal = 100, .tax = 5.4});
    const std::string id = create_bill({"o1"})["id"];
    run("UPDATE bills SET total_amount = 100, updated_at = 'before' WHERE id = ?", id);
    auto bill = get("/bills/" + id).json();
    EXPECT_DOUBLE_EQ(bill["total_amount"].get<double>(), 105);
    EXPECT_EQ(bill["updated_at"], "before");
    EXPECT_DOUBLE_EQ(bill_number_value(id, "total_amount"), 105);
    EXPECT_NEAR(bill_number_value(id, "round_off_amount"), -0.4, 1e-9);

    // Within half a cent: left as stored.
    run("UPDATE bills SET subtotal = 100.004, updated_at = 'kept' WHERE id = ?", id);
    get("/bills/" + id);
    EXPECT_EQ(bill_column(id, "updated_at"), "kept");
}

TEST_F(BillDetail, RecalculationRewritesEveryTotalFromTheOrders) {
    order({.id = "o1", .subtotal = 100, .discount = 10, .tax = 9});
    order({.id = "o2", .subtotal = 50, .tax = 4.5});
    const std::string id = create_bill({"o1", "o2"})["id"];
    run("UPDATE bills SET subtotal = 1, total_amount = 1, status = 'paid', paid_amount = 7 WHERE id = ?", id);
    struct Case {
        const char* unit;
        double total;
        double round_off;
    };
    for (const Case& c : {Case{"1", 154, 0.5}, Case{"0.5", 153.5, 0}, Case{nullptr, 153.5, 0}}) {
        run("DELETE FROM settings");
        if (c.unit) setting("billing_round_off_unit", c.unit);
        auto r = post("/bills/" + id + "/recalculate", "{}");
        ASSERT_EQ(r.status, 200u) << r.body;
        auto bill = r.json();
        EXPECT_DOUBLE_EQ(bill["subtotal"].get<double>(), 150);
        EXPECT_DOUBLE_EQ(bill["discount_amount"].get<double>(), 10);
        EXPECT_DOUBLE_EQ(bill["total_tax_amount"].get<double>(), 13.5);
        EXPECT_DOUBLE_EQ(bill["cgst_amount"].get<double>(), 6.75);
        EXPECT_DOUBLE_EQ(bill["sgst_amount"].get<double>(), 6.75);
        EXPECT_DOUBLE_EQ(bill["total_amount"].get<double>(), c.total);
        EXPECT_DOUBLE_EQ(bill_number_value(id, "round_off_amount"), c.round_off);
        // Status and what was paid are the payments' business.
        EXPECT_EQ(bill["status"], "paid");
        EXPECT_DOUBLE_EQ(bill["paid_amount"].get<double>(), 7);
    }
    // An odd cent of tax goes to CGST.
    run("UPDATE orders SET total_tax_amount = 10.01 WHERE id = 'o1'");
    run("UPDATE orders SET total_tax_amount = 0 WHERE id = 'o2'");
    auto odd = post("/bills/" + id + "/recalculate", "{}").json();
    EXPECT_DOUBLE_EQ(odd["cgst_amount"].get<double>(), 5.01);
    EXPECT_DOUBLE_EQ(odd["sgst_amount"].get<double>(), 5);
    // No bill of the caller's business: not found, nothing written.
    auto missing = post("/bills/nobody/recalculate", "{}");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Bill not found"})");
}

class VoidBill : public BillFixture {
protected:
    void sale(const std::string& bill_id, const std::string& item, double change) {
        run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
            "reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit) "
            "VALUES (?, 'biz-1', 'out-1', ?, ?, 'sales_deduction', ?, 'bill', ?, 0, 0, 'pcs')",
            "sale-" + item + std::to_string(change), item, item, bill_id, change);
    }
    std::string movements(const std::string& type) {
        auto text = scalar<std::string>(
            "SELECT group_concat(item_id || ':' || quantity_change || ':' || quantity_before || '>' || quantity_after, "
            "' ') FROM (SELECT * FROM inventory_transactions WHERE transaction_type = ? ORDER BY rowid)",
            type);
        return text ? *text : "";
    }
};

TEST_F(VoidBill, PutsTheSoldStockBackOnceAndRefusesASecondVoid) {
    const std::string id = bill_of("o1", 40);
    level("bread", 5);
    sale(id, "bread", -1);
    sale(id, "bread", -2);
    sale(id, "cake", -4);  // no level of cake at the outlet: skipped
    run("DELETE FROM pending_sync");

    auto r = post("/bills/" + id + "/void", "{\"reason\":\"  guest left\\n \"}");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"cancelled_at":"2025-03-14T10:00:00+00:00","id":")" + id + R"(","status":"cancelled"})");
    // The two takings of one item chain: 5 to 6, then 6 to 8.
    EXPECT_EQ(movements("void_restore"), "bread:1.0:5.0>6.0 bread:2.0:6.0>8.0");
    EXPECT_DOUBLE_EQ(level_of("bread"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_levels WHERE item_id = 'cake'"), 0);
    EXPECT_EQ(bill_column(id, "cancel_reason"), "guest left");
    EXPECT_EQ(bill_column(id, "cancelled_by"), "user-owner");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'bill' AND action = 'bill_voided' "
                    "AND entity_id = ? AND actor_id = 'user-owner' AND changes IS NULL",
                    id),
              1);
    EXPECT_EQ(outbox("bill", id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM orders WHERE id = 'o1'"), "billed");

    auto again = post("/bills/" + id + "/void", R"({"reason":"twice"})");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, R"({"error":"This bill is already void"})");
    EXPECT_DOUBLE_EQ(level_of("bread"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'void_restore'"), 2);
}

TEST_F(VoidBill, RebooksTheDayCloseSaleAsAWriteOff) {
    const std::string id = bill_of("o1", 40);
    level("bread", 7);
    run("INSERT INTO inventory_transactions (id, business_id, outlet_id, item_id, item_name, transaction_type, "
        "reference_id, reference_type, quantity_change, quantity_before, quantity_after, unit, created_at) "
        "VALUES ('close-1', 'biz-1', 'out-1', 'bread', 'Bread', 'sales_deduction', 'o1-l1', 'bill_at_day_close', "
        "-3, 10, 7, 'pcs', '2025-03-13T23:59:00Z')");
    ASSERT_EQ(post("/bills/" + id + "/void", R"({"reason":"never sold"})").status, 200u);
    EXPECT_EQ(scalar<std::string>(
                  "SELECT group_concat(transaction_type || ':' || quantity_change || ':' || quantity_before || '>' || "
                  "quantity_after || ':' || notes || ':' || created_at, ' | ') FROM (SELECT * FROM "
                  "inventory_transactions WHERE reference_type = 'bill_at_day_close_voided' ORDER BY rowid)"),
              "sales_deduction:3.0:7.0>10.0:Bill voided after the day's close: not sold:2025-03-13T23:59:00Z | "
              "eod_writeoff:-3.0:10.0>7.0:Bill voided after the day's close: written off instead:"
              "2025-03-13T23:59:00Z");
    EXPECT_DOUBLE_EQ(level_of("bread"), 7);
    EXPECT_EQ(outbox_of("inventory_transaction"), 2);
}

TEST_F(VoidBill, OnlyABillWithNothingPaidCanBeVoided) {
    const std::string id = bill_of("o1", 150);
    ASSERT_EQ(pay(id, 150).status, 201u);
    auto paid = post("/bills/" + id + "/void", R"({"reason":"oops"})");
    EXPECT_EQ(paid.status, 409u);
    EXPECT_EQ(paid.body, R"({"error":"This bill has been paid against. Raise a credit note instead of voiding it.",)"
                         R"("paid_amount":150.0})");
    EXPECT_EQ(error_of(post("/bills/" + id + "/void", R"({"reason":" \t "})")), "A reason is required to void a bill");
    // Payments withdrawn: the bill can go.
    ASSERT_EQ(put("/bills/" + id + "/unpay", "").status, 200u);
    EXPECT_EQ(post("/bills/" + id + "/void", R"({"reason":"oops"})").status, 200u);
    // The cashier rang the sale and cannot make it disappear.
    const std::string other = bill_of("o2", 10);
    as("cashier", {"bills:create", "bills:view", "payments:create"});
    EXPECT_EQ(post("/bills/" + other + "/void", R"({"reason":"mine"})").status, 403u);
}

TEST_F(VoidBill, CarryingForwardKeepsTheBillOwed) {
    const std::string id = bill_of("o1", 50);
    ASSERT_EQ(pay(id, 20).status, 201u);
    EXPECT_EQ(error_of(post("/bills/" + id + "/defer", R"({"reason":"  "})")),
              "A reason is required to carry a bill forward");
    auto r = post("/bills/" + id + "/defer", R"({"reason":" regular guest "})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"deferred_at":"2025-03-14T10:00:00+00:00","id":")" + id + R"("})");
    EXPECT_EQ(bill_column(id, "status"), "partial");
    EXPECT_EQ(bill_column(id, "deferral_reason"), "regular guest");
    EXPECT_EQ(error_of(post("/bills/" + id + "/defer", R"({"reason":"again"})")),
              "This bill was already carried forward");
    const std::string paid = bill_of("o2", 10);
    ASSERT_EQ(pay(paid, 10).status, 201u);
    EXPECT_EQ(error_of(post("/bills/" + paid + "/defer", R"({"reason":"x"})")), "This bill is already paid");
    const std::string voided = bill_of("o3", 10);
    ASSERT_EQ(post("/bills/" + voided + "/void", R"({"reason":"x"})").status, 200u);
    EXPECT_EQ(error_of(post("/bills/" + voided + "/defer", R"({"reason":"x"})")), "A void bill is not owed");
}

class Unpay : public BillFixture {};

TEST_F(Unpay, WithdrawsEveryLivePaymentUnlessACreditNoteRefundedTheBill) {
    const std::string id = bill_of("o1", 100);
    ASSERT_EQ(put("/bills/" + id + "/pay",
                  R"({"payment_method":"x","split_payments":[{"payment_method":"cash","amount":30},)"
                  R"({"payment_method":"card","amount":70}]})")
                  .status,
              200u);
    run("DELETE FROM pending_sync");
    auto r = put("/bills/" + id + "/unpay", "");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["status"], "unpaid");
    EXPECT_DOUBLE_EQ(r.json()["paid_amount"].get<double>(), 0);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT deleted_at) FROM bill_payments WHERE deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(outbox_of("payment"), 2);
    EXPECT_EQ(outbox("bill", id), 1);
    // Withdrawn payments no longer count: a full payment pays it again.
    ASSERT_EQ(pay(id, 100).status, 201u);
    EXPECT_EQ(bill_column(id, "status"), "paid");

    run("INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, refund_type, "
        "business_date) VALUES ('cn1', 'biz-1', 'out-1', ?, 'CN2400000000001', 'returned', 'cash', '2025-03-14')",
        id);
    auto refused = put("/bills/" + id + "/unpay", "");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"error":"Bill has credit notes"})");
    EXPECT_EQ(bill_column(id, "status"), "paid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(put("/bills/nobody/unpay", "").status, 404u);
}

TEST_F(Unpay, AVoidedBillStaysVoid) {
    const std::string id = bill_of("o1", 10);
    ASSERT_EQ(post("/bills/" + id + "/void", R"({"reason":"never served"})").status, 200u);
    auto r = put("/bills/" + id + "/unpay", "");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"This bill is already void"})");
    EXPECT_EQ(bill_column(id, "status"), "cancelled");
}

class BillList : public BillFixture {};

TEST_F(BillList, NarrowsByTheFiltersThatArePresent) {
    table("t1", "1");
    order({.id = "o1", .table_id = "t1", .business_date = "2025-03-12"});
    const std::string a = create_bill({"o1"})["id"];
    server_->clock().advance(std::chrono::seconds(1));
    const std::string b = bill_of("o2", 10);
    ASSERT_EQ(pay(b, 10).status, 201u);
    server_->clock().advance(std::chrono::seconds(1));
    const std::string c = bill_of("o3", 10);
    ASSERT_EQ(pay(c, 4).status, 201u);

    auto ids = [&](const std::string& query) {
        auto r = get("/bills" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        std::string out;
        for (const auto& bill : r.json()) out += (bill["id"] == a ? "a" : bill["id"] == b ? "b" : "c");
        return out;
    };
    EXPECT_EQ(ids(""), "cba");
    EXPECT_EQ(ids("?status=unpaid"), "ca");
    EXPECT_EQ(ids("?status=Unpaid"), "");
    EXPECT_EQ(ids("?status=paid"), "b");
    EXPECT_EQ(ids("?table_id=t1"), "a");
    EXPECT_EQ(ids("?table_id=null"), "cb");
    EXPECT_EQ(ids("?table_id="), "cb");
    EXPECT_EQ(ids("?start=2025-03-13&end=2025-03-14"), "cb");
    EXPECT_EQ(ids("?end="), "");
    EXPECT_EQ(ids("?limit=1"), "c");
    EXPECT_EQ(ids("?limit=-1"), "cba");
    EXPECT_EQ(get("/bills?limit=x").status, 400u);
    auto first = get("/bills?limit=1").json()[0];
    for (const char* key : {"business_name", "order_ids", "gstin"}) EXPECT_FALSE(first.contains(key)) << key;
    // A token of another outlet sees none of these.
    as("owner", {}, "biz-1", std::string("out-2"));
    EXPECT_EQ(ids(""), "");
}

}  // namespace
}  // namespace plivon::bills_test

namespace plivon::bills_test {
namespace {

class BillTenancy : public BillFixture {};

TEST_F(BillTenancy, AnotherBusinessCanNeitherSeeNorChangeABill) {
    const std::string id = bill_of("o1", 40);
    run("DELETE FROM pending_sync");
    const std::string before = get("/bills/" + id).body;
    as("owner", {}, "biz-2", std::string("out-9"));
    struct Call {
        const char* method;
        std::string path;
        std::string body;
    };
    const Call calls[] = {
        {"GET", "/bills/" + id, ""},
        {"PUT", "/bills/" + id + "/pay", R"({"payment_method":"cash"})"},
        {"PUT", "/bills/" + id + "/unpay", ""},
        {"POST", "/bills/" + id + "/void", R"({"reason":"not mine"})"},
        {"POST", "/bills/" + id + "/defer", R"({"reason":"not mine"})"},
        {"POST", "/bills/" + id + "/recalculate", "{}"},
        {"POST", "/payments", R"({"bill_id":")" + id + R"(","payment_method":"cash","amount":40})"},
    };
    for (const Call& c : calls) {
        auto r = http().request(c.method, "/api/v1" + c.path, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 404u) << c.method << " " << c.path << " " << r.body;
    }
    EXPECT_EQ(get("/bills").body, "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    as("owner");
    EXPECT_EQ(get("/bills/" + id).body, before);
}

TEST_F(BillTenancy, TheCreatorIsNamedByStaffBeforeUsers) {
    run("INSERT INTO users (id, email, password, name) VALUES ('st-asha', 'a@x', 'x', 'Asha the user')");
    run("INSERT INTO users (id, email, password, name) VALUES ('u-only', 'u@x', 'x', 'Only User')");
    struct Case {
        const char* sub;
        const char* expected;  // nullptr: no key
    };
    int n = 0;
    for (const Case& c : {Case{"st-asha", "Asha"}, Case{"u-only", "Only User"}, Case{"nobody", nullptr}}) {
        as("owner", {}, "biz-1", std::string("out-1"), c.sub);
        const std::string id = bill_of("o" + std::to_string(n++), 10);
        auto bill = get("/bills/" + id).json();
        if (c.expected) {
            EXPECT_EQ(bill["created_by_name"], c.expected) << c.sub;
        } else {
            EXPECT_FALSE(bill.contains("created_by_name")) << c.sub;
        }
    }
}

}  // namespace
}  // namespace plivon::bills_test
