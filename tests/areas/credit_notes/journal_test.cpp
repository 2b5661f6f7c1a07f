// The journal entry of a credit note: the refund credited to the account it
// was paid from, sales and tax debited, the round-off posted so that debits
// equal credits, and nothing half booked.

#include <gtest/gtest.h>

#include "credit_notes_fixture.hpp"

namespace plivon::credit_notes_test {
namespace {

// One row of journal_lines as lines() reads it. The amount carries no sign: direction says which
// side it is on, and imbalance() turns the two into a signed sum.
struct JournalLine {
    std::string account_id;
    std::string direction;
    double amount = 0;
    std::string description;
};
BOOST_DESCRIBE_STRUCT(JournalLine, (), (account_id, direction, amount, description))

class Journal : public CreditNotes {
protected:
    // No account is made here, so each test chooses its own chart. Five units of each line leave
    // room for repeated returns against the one bill.
    void SetUp() override {
        CreditNotes::SetUp();
        bill("b1", "paid", 200, 20);
        // 100 at 5 % with a tenth off: 90 + 4.5, refunded as 95.
        line("b1", {.id = "taxed",
                    .item_id = "paneer",
                    .item_name = "Paneer Tikka",
                    .quantity = 5,
                    .unit_price = 100,
                    .tax_rate = 5});
        line("b1", {.id = "plain", .item_id = "cola", .item_name = "Cola", .quantity = 5, .unit_price = 50});
    }
    // Reads the lines of all entries in the order they were written, which the tests rely on when
    // they index them. A failed query is recorded as a test failure and gives an empty list.
    std::vector<JournalLine> lines() {
        auto rows = server_->pool().query_all<JournalLine>(
            "SELECT account_id, direction, amount, description FROM journal_lines ORDER BY rowid");
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<JournalLine>{};
    }
    // Debits minus credits over every line.
    double imbalance() {
        double sum = 0;
        // Any direction other than "debit" counts as a credit. No lines at all give 0 too, so a
        // zero sum alone does not show that anything was booked.
        for (const JournalLine& l : lines()) sum += l.direction == "debit" ? l.amount : -l.amount;
        return sum;
    }
};

TEST_F(Journal, ACashRefundBalancesWithItsRoundOff) {
    accounts({"1010", "1030", "4010", "2200"});
    auto r = issue("b1", {{"taxed", 1}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const json note = r.json();

    // One count holds all the conditions, so a wrong reference, scope, date or creator shows as 0
    // and a second entry as 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries WHERE reference_type = 'credit_note' AND reference_id = '" +
                    note["id"].get<std::string>() +
                    "' AND business_id = 'biz-1' AND outlet_id = 'out-1' AND entry_date = '2025-02-10' "
                    "AND created_by IS NULL"),
              1);
    const std::string description = "Sales Return - Credit Note CN24000000000001 (Bill B-b1)";
    EXPECT_EQ(scalar<std::string>("SELECT description FROM journal_entries"), description);
    auto rows = lines();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].account_id, "acc-1010");
    EXPECT_EQ(rows[0].direction, "credit");
    EXPECT_DOUBLE_EQ(rows[0].amount, 95);
    EXPECT_EQ(rows[1].account_id, "acc-4010");
    EXPECT_EQ(rows[1].direction, "debit");
    EXPECT_DOUBLE_EQ(rows[1].amount, 90);
    EXPECT_EQ(rows[2].account_id, "acc-2200");
    EXPECT_DOUBLE_EQ(rows[2].amount, 4.5);
    // The half unit refunded beyond the goods' value.
    EXPECT_EQ(rows[3].account_id, "acc-4010");
    EXPECT_EQ(rows[3].direction, "debit");
    // 95 refunded less 90 + 4.5 debited leaves 0.5, posted as a second debit to the sales account.
    EXPECT_DOUBLE_EQ(rows[3].amount, 0.5);
    for (const JournalLine& l : rows) EXPECT_EQ(l.description, description);
    EXPECT_NEAR(imbalance(), 0, 1e-9);
    // The journal is local bookkeeping: nothing of it is queued for the cloud.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type NOT IN ('credit_note', "
                    "'credit_note_item')"),
              0);
}

TEST_F(Journal, ARefundRoundedDownCreditsTheDifference) {
    accounts({"1010", "1030", "4010", "2200"});
    run("UPDATE order_items SET unit_price = 94.49 WHERE id = 'plain'");
    // With no discount the price reaches the journal whole: 94.49 refunds 94, and the 0.49 not
    // paid out is credited.
    run("UPDATE bills SET discount_amount = 0 WHERE id = 'b1'");
    ASSERT_EQ(issue("b1", {{"plain", 1}}, "card").status, 200u);
    auto rows = lines();
    ASSERT_EQ(rows.size(), 3u);  // no tax, so no tax line
    EXPECT_EQ(rows[0].account_id, "acc-1030");
    EXPECT_DOUBLE_EQ(rows[0].amount, 94);
    EXPECT_DOUBLE_EQ(rows[1].amount, 94.49);
    EXPECT_EQ(rows[2].direction, "credit");
    EXPECT_NEAR(rows[2].amount, 0.49, 1e-9);
    EXPECT_NEAR(imbalance(), 0, 1e-9);
}

TEST_F(Journal, TheRefundAccountFollowsTheRefundType) {
    accounts({"1010", "1030", "4010", "2200"});
    for (const char* type : {"cash", "upi", "card", "store_credit", "exchange"}) {
        // Five returns of 0.5 take 2.5 of the 5 sold, so the quantity does not run out.
        auto r = issue("b1", {{"taxed", 0.5}}, type);
        ASSERT_EQ(r.status, 200u) << type << ": " << r.body;
        const std::string id = r.json()["id"];
        // Each entry here has two credits: 45 + 2.25 refunds 47, and 0.25 is credited as
        // round-off. The refund line is written first, so the lowest rowid picks it.
        auto account = scalar<std::string>(
            "SELECT l.account_id FROM journal_lines l JOIN journal_entries e ON e.id = l.journal_entry_id "
            "WHERE e.reference_id = ? AND l.direction = 'credit' ORDER BY l.rowid LIMIT 1",
            id);
        EXPECT_EQ(account, std::string(type) == "cash" ? "acc-1010" : "acc-1030") << type;
    }
    EXPECT_NEAR(imbalance(), 0, 1e-9);
}

TEST_F(Journal, MissingAccountsBookNothingRatherThanHalf) {
    struct Case {
        const char* name;
        std::vector<std::string> codes;
        std::string line;
        std::string refund_type;
        std::int64_t lines;
    };
    // The last two cases have the same chart and differ only in the line returned: the tax account
    // is needed only when there is tax to book.
    const Case cases[] = {
        {"no chart of accounts", {}, "taxed", "cash", 0},
        {"no refund account for a card", {"1010", "4010", "2200"}, "taxed", "card", 0},
        {"no sales account", {"1010", "1030", "2200"}, "taxed", "cash", 0},
        {"no tax account but tax", {"1010", "1030", "4010"}, "taxed", "cash", 0},
        {"no tax account and no tax", {"1010", "1030", "4010"}, "plain", "cash", 2},
    };
    for (const Case& c : cases) {
        // The lines go before the entries they point to. The old accounts must go too, or codes
        // from the previous case would fill the gap under test.
        run("DELETE FROM journal_lines");
        run("DELETE FROM journal_entries");
        run("DELETE FROM accounting_accounts");
        accounts(c.codes);
        // 45 + 2.25 refunds 47 (taxed); 45 refunds 45 (plain): no round-off.
        auto r = issue("b1", {{c.line, c.line == "taxed" ? 0.5 : 1}}, c.refund_type);
        ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM journal_lines"), c.lines) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), c.lines > 0 ? 1 : 0) << c.name;
        EXPECT_NEAR(imbalance(), 0, 1e-9) << c.name;
    }
}

TEST_F(Journal, AFailedPostingTakesTheWholeCreditNoteBack) {
    accounts({"1010", "1030", "4010", "2200"});
    level("paneer", 3);
    // The trigger lets the refund credit in and stops at the first debit, so there is a
    // half-written entry to take back. RAISE(ABORT) undoes only its own statement; the earlier
    // inserts go only if the transaction is rolled back.
    run("CREATE TRIGGER refuse_lines BEFORE INSERT ON journal_lines WHEN NEW.direction = 'debit' "
        "BEGIN SELECT RAISE(ABORT, 'period locked'); END");
    auto r = issue("b1", {{"taxed", 1}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(staff_test::error_of(r), "Failed to post journal entry");
    EXPECT_NE(r.body.find("period locked"), std::string::npos) << r.body;
    EXPECT_EQ(written_rows(), 0);
    // Had the return been kept, the level would read 4.
    EXPECT_DOUBLE_EQ(*level_of("paneer"), 3);
}

}  // namespace
}  // namespace plivon::credit_notes_test
