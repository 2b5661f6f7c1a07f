// Bill creation through POST /bills: totals, round-off, the business day's
// session, and the orders it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bill_fixture.hpp"

namespace plivon::bills_test {
namespace {

class CreateBill : public BillFixture {};

TEST_F(CreateBill, TwoOrdersSumExactlyWithoutRoundingTheTotal) {
    table("t1", "7");
    order({.id = "o1", .subtotal = 100, .discount = 10, .tax = 0.666, .cgst = 0.333, .sgst = 0.333});
    order({.id = "o2", .subtotal = 50.25, .tax = 0.666, .cgst = 0.333, .sgst = 0.333, .table_id = "t1"});
    auto bill = create_bill({"o1", "o2"});
    ASSERT_EQ(last_.status, 201) << last_.body;
    const std::string id = bill["id"];
    EXPECT_DOUBLE_EQ(bill["subtotal"].get<double>(), 150.25);
    EXPECT_DOUBLE_EQ(bill["discount_amount"].get<double>(), 10);
    EXPECT_DOUBLE_EQ(bill["total_tax_amount"].get<double>(), 1.332);
    EXPECT_DOUBLE_EQ(bill["cgst_amount"].get<double>(), 0.67);
    EXPECT_DOUBLE_EQ(bill["sgst_amount"].get<double>(), 0.67);
    EXPECT_DOUBLE_EQ(bill["total_amount"].get<double>(), 150.25 - 10 + 1.332);
    EXPECT_EQ(bill_column(id, "round_off_amount"), "0.0");
    EXPECT_EQ(bill["status"], "unpaid");
    EXPECT_DOUBLE_EQ(bill["paid_amount"].get<double>(), 0);
    // The first order with a table gives it, labelled with its number.
    EXPECT_EQ(bill["table_id"], "t1");
    EXPECT_EQ(bill["table_display"], "7");
    EXPECT_EQ(bill["bill_number"], "B240000000000001");
    EXPECT_EQ(bill["created_by_member_biz_id"], "user-owner");
    EXPECT_EQ(bill["created_at"], "2025-03-14T10:00:00+00:00");
    // The read-back carries no receipt header and no stored order list.
    for (const char* key : {"business_name", "outlet_name", "address", "phone", "gstin", "order_ids"})
        EXPECT_FALSE(bill.contains(key)) << key;
    EXPECT_EQ(bill_column(id, "order_ids"), R"(["o1","o2"])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE bill_id = ? AND status = 'billed'", id), 2);
    EXPECT_EQ(outbox("bill", id), 1);
    EXPECT_EQ(outbox("order", "o1"), 1);
    EXPECT_EQ(outbox("order", "o2"), 1);
}

TEST_F(CreateBill, RoundOffByTheBusinessUnit) {
    struct Case {
        const char* unit;  // the setting's stored text; nullptr: no setting
        double total;
        double expected_total;
        double expected_round_off;
    };
    const Case cases[] = {
        {"1", 99.5, 100, 0.5},         {"1", 104.49, 104, 104 - 104.49}, {"0.5", 10.26, 10.5, 10.5 - 10.26},
        {"5", 102.4, 100, -2.4 + 0.0}, {"0", 10.26, 10.26, 0},           {"-1", 10.26, 10.26, 0},
        {"\"1\"", 10.26, 10.26, 0},    {" 1 ", 10.5, 11, 0.5},           {"abc", 10.26, 10.26, 0},
        {nullptr, 10.26, 10.26, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        run("DELETE FROM settings");
        if (c.unit) setting("billing_round_off_unit", c.unit);
        const std::string order_id = "r" + std::to_string(n++);
        const std::string id = bill_of(order_id, c.total);
        ASSERT_FALSE(id.empty()) << (c.unit ? c.unit : "none");
        EXPECT_DOUBLE_EQ(bill_number_value(id, "total_amount"), c.expected_total) << (c.unit ? c.unit : "none");
        EXPECT_NEAR(bill_number_value(id, "round_off_amount"), c.expected_round_off, 1e-9)
            << (c.unit ? c.unit : "none");
    }
}

TEST_F(CreateBill, RefusesOrdersItCannotBill) {
    order({.id = "o1"});
    order({.id = "empty", .with_line = false});
    line("gone", "empty", "bread", 1, "biz-1", true);
    order({.id = "foreign", .outlet_id = "out-9", .business_id = "biz-2"});

    struct Case {
        std::vector<std::string> ids;
        unsigned status;
        const char* error;
    };
    const Case cases[] = {
        {{}, 400, "At least one order is required to create a bill"},
        {{"empty"}, 400, "Cannot create a bill for orders with no active items"},
        {{"nobody"}, 400, "Cannot create a bill for orders with no active items"},
        // Another business's order is not the caller's to bill.
        {{"foreign"}, 400, "Cannot create a bill for orders with no active items"},
        {{"o1", "o1"}, 400, "An order is listed more than once"},
    };
    for (const Case& c : cases) {
        create_bill(c.ids);
        EXPECT_EQ(last_.status, c.status) << c.error;
        EXPECT_EQ(error_of(last_), c.error);
    }
    // One order of the caller's and one of another business: nothing lands.
    create_bill({"o1", "foreign"});
    EXPECT_EQ(last_.status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE bill_id IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
    // A table the caller names must be one of the business's.
    table("t-other", "9", "biz-2");
    create_bill({"o1"}, "t-other");
    EXPECT_EQ(last_.status, 400u);
    EXPECT_EQ(error_of(last_), "Table not found");
}

TEST_F(CreateBill, AnOrderIsBilledOnceUnlessItsBillWasVoided) {
    const std::string first = bill_of("o1", 50);
    order({.id = "o2"});
    create_bill({"o2", "o1"});
    EXPECT_EQ(last_.status, 409u);
    EXPECT_EQ(last_.body, R"({"error":"Order already billed"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM orders WHERE id = 'o2'"), "open");

    ASSERT_EQ(post("/bills/" + first + "/void", R"({"reason":"wrong table"})").status, 200u);
    auto again = create_bill({"o1"});
    ASSERT_EQ(last_.status, 201) << last_.body;
    EXPECT_EQ(scalar<std::string>("SELECT bill_id FROM orders WHERE id = 'o1'"), again["id"].get<std::string>());
}

TEST_F(CreateBill, TakesTheSessionOfItsDay) {
    // A session of the bill's day, even a closed one, is used as it is.
    session("s-old", "2025-03-10", "closed");
    const std::string old_day = bill_of("o-old", 10, "2025-03-10");
    EXPECT_EQ(bill_column(old_day, "session_id"), "s-old");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 1);

    // None for today: a "Full Day" session is opened and queued.
    const std::string today = bill_of("o-today", 10);
    const std::string opened = bill_column(today, "session_id");
    EXPECT_NE(opened, "<null>");
    EXPECT_EQ(scalar<std::string>("SELECT shift_name || '/' || status || '/' || business_date || '/' || opened_at "
                                  "FROM business_sessions WHERE id = ?",
                                  opened),
              "Full Day/open/2025-03-14/2025-03-14T10:00:00.000Z");
    EXPECT_EQ(outbox("business_session", opened), 1);

    // An order of an earlier day without a session: today's session is
    // found, but the bill of that day gets none.
    const std::string earlier = bill_of("o-earlier", 10, "2025-03-12");
    EXPECT_EQ(bill_column(earlier, "session_id"), "<null>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions WHERE business_date = '2025-03-14'"), 1);
}

TEST_F(CreateBill, AnOutletThatClosesItsDaysByHandOpensNoSession) {
    run("UPDATE outlets SET eod_mode = 'multi' WHERE id = 'out-1'");
    const std::string id = bill_of("o1", 10);
    EXPECT_EQ(bill_column(id, "session_id"), "<null>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM business_sessions"), 0);
    EXPECT_FALSE(get("/bills").json()[0].contains("session_id"));
}

}  // namespace
}  // namespace plivon::bills_test
