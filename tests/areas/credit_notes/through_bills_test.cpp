// A credit note on the real road of a bill: orders billed and paid through
// the bill routes, then returned.

#include <gtest/gtest.h>

#include "areas/bills/bill_fixture.hpp"

namespace plivon::credit_notes_test {
namespace {

using staff_test::error_of;

class ThroughBills : public bills_test::BillFixture {
protected:
    test::HttpResponse give_back(const std::string& bill_id, const std::string& line, double quantity) {
        nlohmann::json body = {{"bill_id", bill_id},
                               {"reason", "Stale bread"},
                               {"refund_type", "upi"},
                               {"items", {{{"order_item_id", line}, {"quantity", quantity}}}}};
        return post("/credit-notes", body.dump());
    }
};

TEST_F(ThroughBills, OnlyAPaidBillTakesAReturn) {
    order({.id = "o1", .subtotal = 30, .with_line = false});
    line("o1-l1", "o1", "bread", 3);
    const std::string bill_id = create_bill({"o1"})["id"];
    ASSERT_FALSE(bill_id.empty()) << last_.body;
    const std::string bill_number = bill_column(bill_id, "bill_number");

    auto early = give_back(bill_id, "o1-l1", 1);
    EXPECT_EQ(early.status, 400u);
    EXPECT_EQ(error_of(early), "Cannot issue a credit note against an unpaid bill");

    ASSERT_EQ(pay(bill_id, 30).status, 201u);
    ASSERT_EQ(bill_column(bill_id, "status"), "paid");
    auto r = give_back(bill_id, "o1-l1", 2);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto note = r.json();
    EXPECT_EQ(note["bill_id"], bill_id);
    EXPECT_EQ(note["business_date"], "2025-03-14");
    EXPECT_EQ(note["session_id"], bill_column(bill_id, "session_id"));
    EXPECT_EQ(note["credit_note_number"], "CN24000000000001");
    EXPECT_DOUBLE_EQ(note["total_amount"].get<double>(), 20);
    EXPECT_EQ(note["items"][0]["item_name"], "Item bread");
    // The bill and its payment stay as they were.
    EXPECT_EQ(bill_column(bill_id, "status"), "paid");
    EXPECT_EQ(bill_column(bill_id, "bill_number"), bill_number);
    EXPECT_DOUBLE_EQ(bill_number_value(bill_id, "paid_amount"), 30);

    // What was sold, less what came back, is all that can come back.
    auto more = give_back(bill_id, "o1-l1", 2);
    EXPECT_EQ(more.status, 400u);
    EXPECT_EQ(error_of(more), "Returned quantity (2) exceeds available quantity (1) for item Item bread");
}

}  // namespace
}  // namespace plivon::credit_notes_test
