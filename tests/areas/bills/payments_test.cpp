// Payments one tender at a time (POST /payments), the payment-day guard and
// settling a bill at once (PUT /bills/:id/pay).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bill_fixture.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace plivon::bills_test {
namespace {

// Drives a running server over HTTP to take money for bills, then checks the reply together with
// the rows it left in the database. Requests go out through the fixture's helpers as one signed-in
// user, or from several client threads at once where a race is the point. The checks then read the
// bill's status and paid amount, its payment rows, and the pending_sync outbox of changes waiting
// for the cloud. Stock is taken in the background after a bill is paid, so shelf levels are
// polled, while the other results are read straight after the reply.
class Payments : public BillFixture {};

TEST_F(Payments, ASumShortByAnyFractionLeavesTheBillPartial) {
    level("bread", 10);
    const std::string id = bill_of("o1", 100);
    // 99.99 of 100 leaves one paisa open, the smallest shortfall there is, so any rounding to
    // whole units or tolerance of a cent would close the bill here.
    auto first = pay(id, 99.99);
    ASSERT_EQ(first.status, 201u) << first.body;
    auto p = first.json();
    EXPECT_EQ(p["bill_id"], id);
    EXPECT_DOUBLE_EQ(p["amount"].get<double>(), 99.99);
    EXPECT_EQ(p["business_date"], "2025-03-14");
    EXPECT_EQ(p["session_id"], bill_column(id, "session_id"));
    EXPECT_EQ(p["created_at"], "2025-03-14T10:00:00+00:00");
    EXPECT_EQ(bill_column(id, "status"), "partial");
    EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), 99.99);
    // Nothing is sold off the shelf before the bill is paid.
    EXPECT_DOUBLE_EQ(level_of("bread"), 10);

    ASSERT_EQ(pay(id, 0.01).status, 201u);
    EXPECT_EQ(bill_column(id, "status"), "paid");
    EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), 99.99 + 0.01);
    // Two payments changed the bill, yet one outbox entry is expected for it, while the payments
    // have an entry each.
    EXPECT_EQ(outbox("bill", id), 1);
    EXPECT_EQ(outbox_of("payment"), 2);
    // Paid: the stock task takes the line's bread in the background.
    EXPECT_TRUE(test::wait_until([&] { return level_of("bread") == 9; })) << level_of("bread");
}

// Tenders that add up to the total in paise pay the bill, though 882.56 +
// 1323.84 is 2206.3999999999996 in binary.
TEST_F(Payments, TendersThatAddUpToTheTotalPayTheBill) {
    const std::string id = bill_of("o1", 2206.40);
    ASSERT_EQ(pay(id, 882.56).status, 201u);
    EXPECT_EQ(bill_column(id, "status"), "partial");
    ASSERT_EQ(pay(id, 1323.84).status, 201u);
    EXPECT_EQ(bill_column(id, "status"), "paid");
    // EXPECT_EQ is deliberate: EXPECT_DOUBLE_EQ allows a few units in the last place and would
    // also pass for 2206.3999999999996. The stored amount has to be 2206.40 itself.
    EXPECT_EQ(bill_number_value(id, "paid_amount"), 2206.40);
}

TEST_F(Payments, APaidVoidedOrDeletedBillTakesNoMoney) {
    const std::string paid = bill_of("o1", 20);
    ASSERT_EQ(pay(paid, 20).status, 201u);
    const std::string voided = bill_of("o2", 20);
    ASSERT_EQ(post("/bills/" + voided + "/void", R"({"reason":"test"})").status, 200u);
    const std::string deleted = bill_of("o3", 20);
    // Deletion is a timestamp on a row that stays in the table. The bill is therefore still found,
    // and the refusal below is a 409 rather than a 404.
    run("UPDATE bills SET deleted_at = '2025-03-14T09:00:00Z' WHERE id = ?", deleted);

    // Three bills with two requests each make six refusals, through both ways of paying, and the
    // text is the same whatever closed the bill.
    for (const std::string& id : {paid, voided, deleted}) {
        auto one = pay(id, 5);
        EXPECT_EQ(one.status, 409u) << id;
        EXPECT_EQ(one.body, R"({"error":"Bill is not open for payment"})");
        auto all = put("/bills/" + id + "/pay", R"({"payment_method":"cash"})");
        EXPECT_EQ(all.status, 409u) << id;
        EXPECT_EQ(all.body, R"({"error":"Bill is not open for payment"})");
    }
    // The one row is the 20 that paid the first bill.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 1);
    EXPECT_EQ(bill_column(voided, "status"), "cancelled");
}

TEST_F(Payments, RefusesAmountsThatAreNoMoney) {
    const std::string id = bill_of("o1", 20);
    // The accepted range includes both ends, so -0.01 and 1000000000000.01 lie just outside it.
    // Doubles near 1e12 are about 0.0001 apart, so the extra 0.01 survives parsing. 1e308 is still
    // a finite double and has to be caught by the range.
    for (const char* amount : {"-1", "-0.01", "1e308", "1000000000000.01"}) {
        auto r = post("/payments", R"({"bill_id":")" + id + R"(","payment_method":"cash","amount":)" + amount + "}");
        EXPECT_EQ(r.status, 400u) << amount;
        EXPECT_EQ(error_of(r), "Amount must be a number from 0 to 1000000000000") << amount;
        auto s = put("/bills/" + id + "/pay", std::string(R"({"payment_method":"cash","amount":)") + amount + "}");
        EXPECT_EQ(s.status, 400u) << amount;
        // The tender's own amount is the bad one here and the settlement has no amount at all, so
        // the range has to be checked inside the list too.
        auto split = put("/bills/" + id + "/pay",
                         std::string(R"({"payment_method":"cash","split_payments":[{"payment_method":"card",)") +
                             R"("amount":)" + amount + "}]}");
        EXPECT_EQ(split.status, 400u) << amount;
    }
    // Not numbers at all: the body reader refuses them.
    for (const char* amount : {"NaN", "\"10\"", "1e999"}) {
        // The amount is pasted into the body unquoted: NaN is not a JSON token, "10" arrives as a
        // string and 1e999 is too large for a double. The checks accept any 4xx status.
        auto r = post("/payments", R"({"bill_id":")" + id + R"(","payment_method":"cash","amount":)" + amount + "}");
        EXPECT_GE(r.status, 400u) << amount;
        EXPECT_LT(r.status, 500u) << amount;
    }
    // The third argument of pay is pasted in after the other fields, which is why it starts with a
    // comma. An unreadable day answers 422, unlike the 400 of a bad amount.
    auto bad_day = pay(id, 5, R"(,"paid_on":"yesterday")");
    EXPECT_EQ(bad_day.status, 422u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);
    EXPECT_EQ(bill_column(id, "status"), "unpaid");
    // Another business's bill is not found.
    as("owner", {}, "biz-2", std::string("out-9"));
    // The bill exists, but only for the business that made it. This comes last because the calls
    // above need the first business's user.
    EXPECT_EQ(error_of(pay(id, 5)), "Bill not found");
}

// A payment belongs to the bill's own business day unless the request says it is paid now. The
// guard looks at that day, so the same bill can be refused for its day and accepted for today.
TEST_F(Payments, AClosedOrCountedDayTakesNoPaymentDatedToIt) {
    session("s-10", "2025-03-10", "closed");
    const std::string closed = bill_of("o1", 50, "2025-03-10");
    const std::string closed_body =
        R"({"business_date":"2025-03-10","code":"payment_day_closed","error":"2025-03-10 is already closed, so a )"
        R"(payment can't be dated to it. Record it as paid now."})";
    // Leaving paid_on out, naming bill_day and sending null all mean the bill's day, so all three
    // must meet the same refusal.
    for (const char* paid_on : {"", R"(,"paid_on":"bill_day")", R"(,"paid_on":null)"}) {
        auto r = pay(closed, 50, paid_on);
        EXPECT_EQ(r.status, 409u) << paid_on;
        EXPECT_EQ(r.body, closed_body) << paid_on;
    }
    // The settlement sends no paid_on, so it falls on the bill's day as well and gets the same
    // body as a single payment.
    auto settle = put("/bills/" + closed + "/pay", R"({"payment_method":"cash"})");
    EXPECT_EQ(settle.status, 409u);
    EXPECT_EQ(settle.body, closed_body);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);

    // Paid now: dated today, on today's session (opened by the bill of today).
    const std::string today = bill_of("o-today", 5);
    // The bill itself stays dated 2025-03-10; only the payment moves to 2025-03-14. It takes the
    // session of that day, not the closed s-10.
    auto now = pay(closed, 50, R"(,"paid_on":"now")");
    ASSERT_EQ(now.status, 201u) << now.body;
    EXPECT_EQ(now.json()["business_date"], "2025-03-14");
    EXPECT_EQ(now.json()["session_id"], bill_column(today, "session_id"));

    // An earlier day whose drawers are all counted; one open session does not
    // save it, one unlocked drawer does.
    session("s-11", "2025-03-11", "open");
    // With s-11 still open the day does not count as closed, so the refusal below is
    // payment_day_counted and not payment_day_closed. It comes from the drawers.
    session("s-11b", "2025-03-11", "closed");
    const std::string counted = bill_of("o2", 30, "2025-03-11");
    // A drawer with locked_at set is counted. Both drawers of the day are locked here, which is
    // what makes the day refuse the payment.
    shift({.id = "d1", .business_date = "2025-03-11", .locked_at = "2025-03-11T22:00:00Z"});
    shift({.id = "d2", .business_date = "2025-03-11", .locked_at = "2025-03-11T22:05:00Z", .staff_id = "st-ravi"});
    auto r = pay(counted, 10);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body,
              R"({"business_date":"2025-03-11","code":"payment_day_counted","error":"The drawer for 2025-03-11 is )"
              R"(already counted, so a payment can't be dated to it. Record it as paid now."})");
    // Only d2 is unlocked again, and the same payment of 10 now goes through, still dated to
    // 2025-03-11.
    run("UPDATE staff_cash_shifts SET locked_at = NULL WHERE id = 'd2'");
    auto accepted = pay(counted, 10);
    EXPECT_EQ(accepted.status, 201u) << accepted.body;
    EXPECT_EQ(accepted.json()["business_date"], "2025-03-11");
}

// The sum of the bill's payments is read after the new one is written. The
// table is put behind a view whose amount cannot be read once a row exists,
// so that read fails after the insert went through.
TEST_F(Payments, AnUnreadablePaymentSumRollsThePaymentBack) {
    const std::string id = bill_of("o1", 100);
    // Making the bill may leave outbox rows. They are cleared so that the zero at the end speaks
    // for the payment alone.
    run("DELETE FROM pending_sync");
    run("ALTER TABLE bill_payments RENAME TO bill_payments_kept");
    // json() raises an SQLite error on text that is not JSON, but only when a row is evaluated.
    // While the table is empty, reading amount through the view still works, so nothing fails
    // before the insert.
    run("CREATE VIEW bill_payments AS SELECT id, business_id, bill_id, json('unreadable ' || id) AS amount, "
        "payment_method, notes, business_date, session_id, deleted_at, created_at, updated_at "
        "FROM bill_payments_kept");
    // SQLite refuses an insert into a plain view. The trigger passes the row on to the renamed
    // table, so the payment really is written before the sum is read.
    run("CREATE TRIGGER bill_payments_insert INSTEAD OF INSERT ON bill_payments BEGIN "
        "INSERT INTO bill_payments_kept (id, business_id, bill_id, session_id, amount, payment_method, notes, "
        "business_date, created_at, updated_at) VALUES (NEW.id, NEW.business_id, NEW.bill_id, NEW.session_id, "
        "NEW.amount, NEW.payment_method, NEW.notes, NEW.business_date, NEW.created_at, NEW.updated_at); END");

    auto r = pay(id, 40);
    EXPECT_EQ(r.status, 500u) << r.body;
    // The row is looked for in the table behind the view. Payment, bill status, paid amount and
    // outbox must all be back where they were, which shows that they share one transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments_kept"), 0);
    EXPECT_EQ(bill_column(id, "status"), "unpaid");
    EXPECT_EQ(bill_column(id, "paid_amount"), "0.0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(Payments, ConcurrentPaymentsPayABillOnce) {
    const std::string id = bill_of("o1", 100);
    constexpr int kTills = 8;
    // The token is fetched once, before the threads start, so they share only a constant string.
    // Each thread has its own client.
    const std::string token = owner_token();
    std::atomic<int> created{0}, refused{0}, other{0};
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which holds because the threads are joined before those
        // variables go out of scope.
        tills.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            // Half pay the whole bill, half settle it.
            auto r = i % 2 == 0 ? client.post_json("/api/v1/payments", R"({"bill_id":")" + id +
                                                                           R"(","payment_method":"cash","amount":100})")
                                : client.put_json("/api/v1/bills/" + id + "/pay", R"({"payment_method":"card"})");
            // A single payment answers 201 and a settlement 200, and either may win. The others
            // must get a 409; anything else, such as a server error under load, lands in other and
            // fails the test.
            if (r.status == 201 || r.status == 200) ++created;
            else if (r.status == 409) ++refused;
            else ++other;
        });
    }
    for (auto& t : tills) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), kTills - 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments WHERE bill_id = ?", id), 1);
    EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), 100);
}

TEST_F(Payments, ConcurrentPartPaymentsAllCount) {
    const std::string id = bill_of("o1", 100);
    const std::string token = owner_token();
    constexpr int kTills = 6;
    std::atomic<int> created{0};
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        // Six payments of 12.5 make 75, below the total of 100, so none has a reason to be
        // refused. 12.5 and its multiples are exact in binary, so the order of arrival cannot
        // change the sum.
        tills.emplace_back([&] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            auto r = client.post_json("/api/v1/payments",
                                      R"({"bill_id":")" + id + R"(","payment_method":"cash","amount":12.5})");
            if (r.status == 201) ++created;
        });
    }
    for (auto& t : tills) t.join();
    EXPECT_EQ(created.load(), kTills);
    // No payment is lost between one till's sum and another's update.
    EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), 75);
    EXPECT_EQ(bill_column(id, "status"), "partial");
}

TEST_F(Payments, ConcurrentBillsNeverShareANumber) {
    constexpr int kTills = 8;
    // The orders are made up front, one for each till, so the threads compete for the bill number
    // and not for an order.
    for (int i = 0; i < kTills; ++i) order({.id = "c" + std::to_string(i)});
    const std::string token = owner_token();
    std::vector<std::thread> tills;
    std::atomic<int> created{0};
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        tills.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            auto r = client.post_json("/api/v1/bills", R"({"order_ids":["c)" + std::to_string(i) + R"("]})");
            if (r.status == 201) ++created;
        });
    }
    for (auto& t : tills) t.join();
    EXPECT_EQ(created.load(), kTills);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT bill_number) FROM bills"), kTills);
    // MAX compares text, which finds the highest number because the digits are padded to one
    // width. Eight distinct numbers with the last ending in 8 also mean that none was skipped.
    EXPECT_EQ(scalar<std::string>("SELECT MAX(bill_number) FROM bills"), "B240000000000008");
}

// Adds nothing to BillFixture. Its tests deal with one request that closes a bill, along with what
// that does to its orders, tables, drawer and stock.
class Settle : public BillFixture {};

TEST_F(Settle, ASplitSettlementPaysTheOrdersAndFreesTheirTables) {
    table("t1", "4");
    table("t2", "12-A");
    // Both tables start active, so the 0 that t2 (numbered 12-A) shows at the end is the
    // settlement's doing, while t1 (numbered 4) keeps its 1.
    run("UPDATE venue_tables SET active = 1");
    level("bread", 10);
    order({.id = "o1", .subtotal = 30, .table_id = "t1"});
    order({.id = "o2", .subtotal = 50, .table_id = "t1"});
    order({.id = "o3", .subtotal = 20, .table_id = "t2"});
    const std::string id = create_bill({"o1", "o2", "o3"})["id"];
    // Drops what the setup queued, since the outbox is compared below as one exact list.
    run("DELETE FROM pending_sync");

    // With split_payments present the outer payment_method is not written to a row: the tenders
    // bring cash and card themselves. The tip of 5 is not part of the paid amount, which stays 40
    // + 60 = 100.
    auto r = put("/bills/" + id + "/pay",
                 R"({"payment_method":"ignored","amount":100,"expected_total_amount":100,"waiter_tip_amount":5,)"
                 R"("split_payments":[{"payment_method":"cash","amount":40,"notes":"n1"},)"
                 R"({"payment_method":"card","amount":60}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto bill = r.json();
    EXPECT_EQ(bill["status"], "paid");
    EXPECT_DOUBLE_EQ(bill["paid_amount"].get<double>(), 100);
    EXPECT_EQ(bill["orders"].size(), 3u);
    EXPECT_EQ(bill["order_ids"].size(), 3u);
    ASSERT_EQ(bill["payments"].size(), 2u);
    // COALESCE is needed for the tender without notes: joining text with NULL gives NULL, and
    // group_concat would leave that row out.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(payment_method || ':' || amount || ':' || COALESCE(notes, '-'), "
                                  "' ') FROM (SELECT * FROM bill_payments ORDER BY amount)"),
              "cash:40.0:n1 card:60.0:-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'paid'"), 3);
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(id || ':' || status || ':' || active, ' ') FROM "
                                  "(SELECT * FROM venue_tables ORDER BY id)"),
              "t1:vacant:1 t2:vacant:0");
    // The outbox in order: the bill, its two payments, three orders, two
    // tables.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM pending_sync "
                                  "ORDER BY rowid)"),
              "bill,payment,payment,order,order,order,venue_table,venue_table");
    EXPECT_TRUE(test::wait_until([&] { return level_of("bread") == 7; })) << level_of("bread");
}

TEST_F(Settle, RefusalsLeaveTheBillAsItWas) {
    const std::string id = bill_of("o1", 100);
    // 40 + 59.98 is 99.98, two paise short of the amount.
    auto mismatch = put("/bills/" + id + "/pay",
                        R"({"payment_method":"cash","amount":100,"split_payments":[{"payment_method":"cash",)"
                        R"("amount":40},{"payment_method":"card","amount":59.98}]})");
    EXPECT_EQ(mismatch.status, 400u);
    // The j delimiter is required: the message contains a closing bracket followed by a quote,
    // which would end a plain raw string early.
    EXPECT_EQ(mismatch.body,
              R"j({"error":"Payment sum mismatch","message":"Total of split payments (99.98) must match the payment )j"
              R"j(amount (100.00)"})j");
    // The total is changed directly in the table, as if the bill had moved after the till showed
    // it. As doubles, 100.01 - 100.00 is slightly more than 0.01, while 50.50 - 50.49 further down
    // is slightly less.
    run("UPDATE bills SET total_amount = 100.01 WHERE id = ?", id);
    auto moved = put("/bills/" + id + "/pay", R"({"payment_method":"cash","expected_total_amount":100.00})");
    EXPECT_EQ(moved.status, 400u);
    EXPECT_EQ(
        moved.body,
        R"({"error":"Bill total has changed","message":"Expected 100.00 but bill is now 100.01. Please refresh."})");
    EXPECT_EQ(bill_column(id, "status"), "unpaid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE status = 'paid'"), 0);
    EXPECT_EQ(put("/bills/nobody/pay", R"({"payment_method":"cash"})").status, 404u);
    // Within a cent of the shown total is accepted.
    run("UPDATE bills SET total_amount = 50.50 WHERE id = ?", id);
    auto near = put("/bills/" + id + "/pay", R"({"payment_method":"cash","expected_total_amount":50.49})");
    EXPECT_EQ(near.status, 200u) << near.body;
    // What gets paid is the bill's own 50.50, not the 50.49 the till expected.
    EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), 50.5);
}

TEST_F(Settle, RefusalTextsShowNoNegativeZero) {
    const std::string id = bill_of("o1", 10);
    // -0.004 rounds to zero at two decimals, which printf-style formatting would write as -0.00,
    // so the sign has to go. -0.006 rounds to -0.01 and keeps its sign.
    struct Case {
        const char* expected;
        const char* shown;
    } cases[] = {
        {"-0.004", "0.00"},
        {"-0.0", "0.00"},
        {"-0.006", "-0.01"},
        {"-12.5", "-12.50"},
    };
    for (const Case& c : cases) {
        auto r = put("/bills/" + id + "/pay",
                     std::string(R"({"payment_method":"cash","expected_total_amount":)") + c.expected + "}");
        EXPECT_EQ(r.status, 400u) << c.expected;
        EXPECT_EQ(r.json().value("message", ""),
                  std::string("Expected ") + c.shown + " but bill is now 10.00. Please refresh.")
            << c.expected;
    }
    EXPECT_EQ(bill_column(id, "status"), "unpaid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);
}

// A bill part paid before it is settled: a settlement without an amount pays
// what is left, and the bill's paid amount is what its payments add up to, so
// the drawer's cash and the rows pushed to the cloud are the money taken.
TEST_F(Settle, APartPaidBillIsSettledForWhatIsLeft) {
    as("owner", {}, "biz-1", std::string("out-1"), "st-asha");
    shift({.id = "s1", .opening_cash = 500});
    // Each case makes a bill of 100, takes first through POST /payments and then sends settle. In
    // the first case 40 is paid in cash and the card settlement names no amount, so it takes 60:
    // paid is 100, the drawer gains 40, and only 60.0 is queued.
    struct Case {
        const char* name;
        const char* first_method;
        double first;
        const char* settle;
        unsigned status;
        const char* rows;  // the bill's payments, "method:amount" by amount
        double paid;
        double drawer_cash;  // what the drawer takes in cash for this bill
        const char* pushed;  // the amounts of the payments the settlement queued for the cloud
    };
    // An amount below the rest still closes the bill: 40 + 50 leaves it paid at 90. Split tenders
    // of 60 + 40 are measured against the 60 left, not the total, and are refused. The last paisa
    // must be stored as 0.01, although 100 - 99.99 in binary is slightly more and would show in
    // the text.
    const Case cases[] = {
        {"cash, then the rest by card", "cash", 40, R"({"payment_method":"card"})", 200, "cash:40.0 card:60.0", 100, 40,
         "60.0"},
        {"card, then the rest in cash", "card", 40, R"({"payment_method":"cash"})", 200, "card:40.0 cash:60.0", 100, 60,
         "60.0"},
        {"the rest split over two tenders", "cash", 40,
         R"({"payment_method":"x","split_payments":[{"payment_method":"card","amount":35},)"
         R"({"payment_method":"upi","amount":25}]})",
         200, "upi:25.0 card:35.0 cash:40.0", 100, 40, "25.0 35.0"},
        {"the rest given as the amount", "cash", 40, R"({"payment_method":"card","amount":60})", 200,
         "cash:40.0 card:60.0", 100, 40, "60.0"},
        {"less than the rest given as the amount", "cash", 40, R"({"payment_method":"cash","amount":50})", 200,
         "cash:40.0 cash:50.0", 90, 90, "50.0"},
        {"the whole bill again as split tenders", "cash", 40,
         R"({"payment_method":"x","split_payments":[{"payment_method":"card","amount":60},)"
         R"({"payment_method":"cash","amount":40}]})",
         400, "cash:40.0", 40, 40, ""},
        {"paise left", "cash", 99.99, R"({"payment_method":"card"})", 200, "card:0.01 cash:99.99", 100, 99.99, "0.01"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = bill_of("part-" + std::to_string(++n), 100);
        // One shift runs through all the cases and its cash adds up, so only the growth is
        // compared. If cash_sales were missing, both reads would give -1 and a growth of 0, which
        // no case expects.
        const double cash_before = get("/cash-shifts/active").json().value("cash_sales", -1.0);
        auto first = post(
            "/payments",
            nlohmann::json({{"bill_id", id}, {"payment_method", c.first_method}, {"amount", c.first}}).dump());
        ASSERT_EQ(first.status, 201u) << first.body;
        // Removes the first payment's entry, so what is queued afterwards comes from the
        // settlement.
        run("DELETE FROM pending_sync");

        auto r = put("/bills/" + id + "/pay", c.settle);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(scalar("SELECT group_concat(payment_method || ':' || amount, ' ') FROM (SELECT * FROM "
                         "bill_payments WHERE bill_id = ? AND deleted_at IS NULL ORDER BY amount, payment_method)",
                         id),
                  c.rows);
        EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), c.paid);
        const double drawer = get("/cash-shifts/active").json().value("cash_sales", -1.0);
        EXPECT_NEAR(drawer - cash_before, c.drawer_cash, 1e-9);
        // A refused settlement keeps the first payment and the partial status and queues nothing.
        // The checks after this block are for paid bills only.
        if (c.status != 200) {
            EXPECT_EQ(error_of(r), "Payment sum mismatch");
            EXPECT_EQ(bill_column(id, "status"), "partial");
            EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
            continue;
        }
        EXPECT_EQ(bill_column(id, "status"), "paid");
        auto bill = r.json();
        EXPECT_DOUBLE_EQ(bill["paid_amount"].get<double>(), c.paid);
        // The outbox holds the settlement's own payments, for what they took.
        EXPECT_EQ(scalar(
                      "SELECT group_concat(amount, ' ') FROM (SELECT bp.amount FROM pending_sync ps JOIN "
                      "bill_payments bp ON bp.id = ps.entity_id WHERE ps.entity_type = 'payment' ORDER BY bp.amount)")
                      .value_or(""),
                  c.pushed);
        EXPECT_EQ(outbox("bill", id), 1);
    }
}

// A bill its payments already cover (its total lowered since, or payments
// that reached the total without closing it) is settled as it stands: no
// payment of nothing is written or pushed, and the drawer shows the same.
TEST_F(Settle, ABillItsPaymentsCoverIsSettledWithoutANewPayment) {
    as("owner", {}, "biz-1", std::string("out-1"), "st-asha");
    shift({.id = "s1", .opening_cash = 500});
    struct Case {
        const char* name;
        double taken;        // the till's cash payment
        double delivered;    // a live cash payment as the cloud delivers it, which left the bill part paid
        double total;        // the bill's total when it is settled
        const char* settle;  // the settlement's body
    };
    const Case cases[] = {
        {"a total lowered below the payments", 40, 0, 30, R"({"payment_method":"cash"})"},
        {"payments that reach the total", 60, 40, 100, R"({"payment_method":"card"})"},
        {"nothing left, as split tenders of nothing", 60, 40, 100,
         R"({"payment_method":"x","split_payments":[{"payment_method":"cash","amount":0},)"
         R"({"payment_method":"card","amount":0}]})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = bill_of("covered-" + std::to_string(++n), 100);
        ASSERT_EQ(pay(id, c.taken).status, 201u);
        // Written straight into the table, so the server does not recount the bill: 60 + 40
        // reaches 100 while the status stays partial. The first case has no such row.
        if (c.delivered > 0) {
            run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) VALUES "
                "(?, 'biz-1', ?, ?, 'cash', '2025-03-14')",
                id + "-cloud", id, c.delivered);
        }
        run("UPDATE bills SET total_amount = ? WHERE id = ?", c.total, id);
        // The test means nothing if the bill is already closed here, so it stops unless the bill
        // is still partial.
        ASSERT_EQ(bill_column(id, "status"), "partial");
        run("DELETE FROM pending_sync");
        const auto before = get("/cash-shifts/active").json();
        const std::int64_t rows_before = count("SELECT COUNT(*) FROM bill_payments");

        auto r = put("/bills/" + id + "/pay", c.settle);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), rows_before);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments WHERE amount = 0"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'payment'"), 0);
        EXPECT_EQ(outbox("bill", id), 1);
        EXPECT_EQ(bill_column(id, "status"), "paid");
        // The paid amount is what was really taken, even above the total: 40 for the bill lowered
        // to 30.
        EXPECT_DOUBLE_EQ(bill_number_value(id, "paid_amount"), c.taken + c.delivered);
        EXPECT_EQ(r.json()["status"], "paid");
        EXPECT_EQ(r.json()["payments"].size(), c.delivered > 0 ? 2u : 1u);
        const auto after = get("/cash-shifts/active").json();
        // No money moves, so the drawer figures must match exactly and need no tolerance.
        for (const char* figure : {"live_cash", "cash_sales", "petty_cash_net"}) {
            EXPECT_EQ(after[figure], before[figure]) << figure;
        }
    }
}

// The settlement is committed before its reply is read back; a read-back that
// fails (here: an add-on of a line that cannot be read) answers an error, but
// the paid bill still takes its lines off the shelf.
TEST_F(Settle, AFailedReadBackStillDeductsTheStock) {
    level("bread", 10);
    const std::string id = bill_of("o1", 100);
    run("ALTER TABLE order_item_addons RENAME TO order_item_addons_kept");
    // As with the payments view above, json() fails once a row is read. The bill is made first,
    // while there is no add-on to trip over.
    run("CREATE VIEW order_item_addons AS SELECT id, business_id, order_item_id, addon_id, "
        "json('unreadable ' || id) AS addon_name, price, created_at, updated_at FROM order_item_addons_kept");
    // The row goes into the renamed table because this view has no insert trigger. It hangs on
    // line o1-l1 of the bill, so reading the bill back runs into it.
    run("INSERT INTO order_item_addons_kept (id, business_id, order_item_id, addon_id, addon_name, price) "
        "VALUES ('a1', 'biz-1', 'o1-l1', NULL, 'Butter', 5)");

    auto r = put("/bills/" + id + "/pay", R"({"payment_method":"cash"})");
    // The error concerns the reply only: the status and the payment row checked next are already
    // committed.
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(bill_column(id, "status"), "paid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 1);
    EXPECT_TRUE(test::wait_until([&] { return level_of("bread") == 9; })) << level_of("bread");
}

}  // namespace
}  // namespace plivon::bills_test
