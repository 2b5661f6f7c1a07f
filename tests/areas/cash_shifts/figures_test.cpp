// A drawer's figures over its window, the shared count and its notes, and
// the small rules the drawer routes share.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/claims.hpp"
#include "areas/cash_shifts/cash_shift_fixture.hpp"
#include "areas/cash_shifts/records.hpp"
#include "areas/cash_shifts/service.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace plivon::cash_shifts_test {
namespace {

using cash_shifts::CountShare;
using cash_shifts::StaffCashShift;

// One scenario for sharing a single count between drawers. The vectors run parallel, earliest
// drawer first, so a new case needs the same length in expected, shares, banked_shares and
// records_banked; the loop below indexes them all with one i.
struct SplitCase {
    const char* name;
    std::vector<double> expected;
    double counted;
    // Empty means that no banking was given, which the results keep apart from a banking of 0.
    std::optional<double> banked;
    std::vector<double> shares;
    std::vector<double> banked_shares;
    // Tells a drawer that banked 0 from one with no banking at all, since banked_shares reads 0
    // for both.
    std::vector<bool> records_banked;
};

TEST(SplitDrawerCount, SharesOneCountInWholeCents) {
    // Each earlier drawer takes its expected figure, floored at zero, as far as the count reaches,
    // and the last one takes what remains. Expected 100, -30 and 50 with 200 counted gives 100, 0
    // and 100. Banking runs the other way, from the last drawer back and no further than each
    // share: 300 banked against shares of 300 and 150 takes 150 from the last and the other 150
    // from the first.
    const std::vector<SplitCase> cases = {
        {"the last takes the rest", {50, 30}, 70, {}, {50, 20}, {0, 0}, {false, false}},
        {"a shortfall comes off the earlier drawer", {50, 30}, 20, {}, {20, 0}, {0, 0}, {false, false}},
        {"banked beyond every share is not banked", {50, 30}, 90, 100.0, {50, 40}, {50, 40}, {true, true}},
        {"a negative expected figure is taken at zero", {-10, 40}, 40, {}, {0, 40}, {0, 0}, {false, false}},
        {"banked comes from the last drawer first", {-10, 40}, 40, 15.0, {0, 40}, {0, 15}, {false, true}},
        {"banking zero is recorded on the last drawer", {50, 30}, 80, 0.0, {50, 30}, {0, 0}, {false, true}},
        {"three drawers with one paid out", {100, -30, 50}, 200, {}, {100, 0, 100}, {0, 0, 0}, {false, false, false}},
        {"banked split latest first", {300, 200}, 450, 300.0, {300, 150}, {150, 150}, {true, true}},
        {"cents, not fractions of them", {33.333, 10}, 100, {}, {33.33, 66.67}, {0, 0}, {false, false}},
        {"a single drawer takes the whole count", {740}, 700, 200.0, {700}, {200}, {true}},
        {"a count below zero leaves every share at zero", {50, 30}, -5, {}, {0, 0}, {0, 0}, {false, false}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CountShare> got = cash_shifts::split_drawer_count(c.expected, c.counted, c.banked);
        // The assertion ends the test on a length mismatch, so the loop below can't read past the
        // end of c.shares.
        ASSERT_EQ(got.size(), c.shares.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].counted, c.shares[i]) << "drawer " << i;
            EXPECT_DOUBLE_EQ(got[i].banked, c.banked_shares[i]) << "drawer " << i;
            EXPECT_EQ(got[i].records_banked, c.records_banked[i]) << "drawer " << i;
        }
    }
    // With no drawers there is nobody to give the money to, so even a count of 10 with 5 banked
    // yields an empty result.
    EXPECT_TRUE(cash_shifts::split_drawer_count({}, 10, 5.0).empty());
}

TEST(DrawerLabel, NamesTheHolderAndTheDay) {
    // An ISO date is rewritten for reading, while the next case shows that another format is kept
    // as it was given.
    EXPECT_EQ(cash_shifts::drawer_label(std::nullopt, "2024-11-07"), "the drawer of 7 Nov 2024");
    EXPECT_EQ(cash_shifts::drawer_label("Zirav", "07/11/2024"), "Zirav's drawer of 07/11/2024");
    // An empty name is treated like a missing one, so the label never starts with a bare
    // possessive.
    EXPECT_EQ(cash_shifts::drawer_label("", "2024-01-31"), "the drawer of 31 Jan 2024");
    EXPECT_EQ(cash_shifts::drawer_label("Zirav", std::nullopt), "Zirav's drawer");
    EXPECT_EQ(cash_shifts::drawer_label(std::nullopt, std::nullopt), "the drawer");
}

TEST(EffectiveFirstCount, StandsWhileTheExpectedFigureHasNotMoved) {
    StaffCashShift s;
    // A fresh row has no first count, so there is nothing that could stand, whatever the expected
    // figure is.
    EXPECT_FALSE(cash_shifts::effective_first_count(s, 100));
    s.first_counted_cash = 95;
    EXPECT_TRUE(cash_shifts::effective_first_count(s, 12345));  // no recorded expected figure: always stands
    s.first_count_expected = 100.00;
    // A drift of 0.004 either way is under half a cent and counts as no movement.
    EXPECT_TRUE(cash_shifts::effective_first_count(s, 100.004));
    EXPECT_TRUE(cash_shifts::effective_first_count(s, 99.996));
    // The boundary itself counts as moved. 0.005 has no exact binary form, so a change to the
    // comparison can easily tip this case the other way.
    EXPECT_FALSE(cash_shifts::effective_first_count(s, 100.005));
    EXPECT_FALSE(cash_shifts::effective_first_count(s, 99.99));
    // In doubles 0.1 + 0.2 is slightly above 0.3, so money has to be compared with a tolerance and
    // not with ==.
    EXPECT_TRUE(cash_shifts::same_money(0.1 + 0.2, 0.3));
    EXPECT_FALSE(cash_shifts::at_least_half_cent(0.0049));
    EXPECT_TRUE(cash_shifts::at_least_half_cent(10.005 - 10));
}

// Helpers that read a drawer row back and run one figure query on it. They report a failure
// without stopping the test and then return a value that no case expects, so the caller's
// comparison fails as well.
class DrawerFigures : public CashShiftFixture {
protected:
    // A connection for one call, given back at the end of the statement: the
    // fixture's own helpers borrow theirs, and the pool refuses a thread that
    // holds one a second.
    db::PooledConnection fresh() {
        // The temporary returned here lives until the end of the calling statement, so
        // fresh().get() stays valid for the whole call it is passed to.
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }
    // Returns a copy of the stored row. Call it again after changing the table, because an earlier
    // copy doesn't follow the update.
    StaffCashShift read(const std::string& id) {
        auto row = server_->pool().query_one<StaffCashShift>("SELECT * FROM staff_cash_shifts WHERE id = ?", id);
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? **row : StaffCashShift{};
    }
    // The bound matters for drawers without a business date: it is an exclusive upper limit on the
    // payment's date, and nullopt lifts it. A dated drawer still counts its own day when the bound
    // is that same day.
    double sales(const std::string& id, std::optional<std::string_view> bound = "2025-03-14") {
        // The row is read before a connection is acquired; the other way round this thread would
        // ask the pool for a second one while holding the first.
        const StaffCashShift row = read(id);
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn);
        auto v = cash_shifts::shift_cash_sales(conn->get(), "biz-1", row, bound);
        EXPECT_TRUE(v) << v.error().text();
        // No sum of the payments used here is negative, so -1 can't pass for a real figure.
        return v ? *v : -1;
    }
    // Runs f on a connection of its own, given back before the next read.
    template <class F>
    auto with_conn(F f) {
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn);
        // The plain auto return type hands the result back by value, so it outlives the connection
        // that is released here.
        return f(conn->get());
    }
    cash_shifts::UnpaidFigures unpaid(const std::string& id, std::optional<std::string_view> bound = "2025-03-14") {
        // Same order as in sales(): read the row first, then hold a connection.
        const StaffCashShift row = read(id);
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn);
        auto v = cash_shifts::unpaid_for_shift(conn->get(), "biz-1", row, bound);
        EXPECT_TRUE(v) << v.error().text();
        return v ? *v : cash_shifts::UnpaidFigures{-1, -1};
    }
};

TEST_F(DrawerFigures, CashSalesFollowTheDrawerWindow) {
    // Taken an hour before the first drawer opens at 08:00, yet expected in its sales: the first
    // drawer of a day also covers what came in earlier that day.
    payment("p-early", "b-early", 40, "cash", "2025-03-14", "2025-03-14T07:00:00.000Z");
    payment("p-mid", "b-mid", 25, "Cash", "2025-03-14", "2025-03-14T10:00:00.000Z");  // any letter case is cash
    payment("p-late", "b-late", 10, "cash", "2025-03-14", "2025-03-14T12:00:00.000Z");
    payment("p-card", "b-card", 99, "card", "2025-03-14", "2025-03-14T12:00:00.000Z");
    payment("p-yday", "b-yday", 7, "cash", "2025-03-13", "2025-03-13T12:00:00.000Z");
    // The last argument puts this payment in another outlet, which keeps it out of every sum
    // below.
    payment("p-other", "b-other", 11, "cash", "2025-03-14", "2025-03-14T12:00:00.000Z", "out-2");
    payment("p-gone", "b-gone", 13, "cash", "2025-03-14", "2025-03-14T12:00:00.000Z");
    run("UPDATE bill_payments SET deleted_at = '2025-03-14T12:05:00Z' WHERE id = 'p-gone'");
    // A cash payment on a bill voided later still counts while the payment stands.
    payment("p-void", "b-void", 5, "cash", "2025-03-14", "2025-03-14T12:00:00.000Z");
    run("UPDATE bills SET status = 'cancelled', cancelled_at = '2025-03-14T12:10:00Z' WHERE id = 'b-void'");

    shift({.id = "first", .opened_at = "2025-03-14T08:00:00.000Z"});
    // Left out are the card payment, the one from the day before, the other outlet's and the
    // deleted one, which leaves 80.
    EXPECT_DOUBLE_EQ(sales("first"), 40 + 25 + 10 + 5);

    // A second drawer of the day starts where the first one is now: at its
    // opening while it is open, at its lock once locked.
    shift({.id = "second", .opened_at = "2025-03-14T09:00:00.000Z", .staff_id = "st-ravi"});
    EXPECT_DOUBLE_EQ(sales("second"), 25 + 10 + 5);  // since 08:00, the first one's opening
    run("UPDATE staff_cash_shifts SET locked_at = '2025-03-14T11:00:00.000Z' WHERE id = 'first'");
    // With the first drawer locked at 11:00, the 25 paid at 10:00 belongs to it alone, and the
    // second keeps the two payments of 12:00.
    EXPECT_DOUBLE_EQ(sales("second"), 10 + 5);

    // A drawer without a business date takes what came since it opened, of
    // dates before the bound.
    shift({.id = "undated", .opened_at = "2025-03-13T11:00:00.000Z", .no_business_date = true});
    EXPECT_DOUBLE_EQ(sales("undated"), 7);
    // The bound is exclusive: the only payment of 13 March since the opening falls out when the
    // bound is 13 March itself.
    EXPECT_DOUBLE_EQ(sales("undated", "2025-03-13"), 0);
    EXPECT_DOUBLE_EQ(sales("undated", std::nullopt), 7 + 40 + 25 + 10 + 5);
}

TEST_F(DrawerFigures, UnpaidBillsOfTheWindowOweAtLeastNothing) {
    shift({.id = "s1"});
    bill({.id = "open", .total = 120, .paid = 20});
    bill({.id = "over", .total = 50, .paid = 80, .status = "partial"});  // owes nothing, still unresolved
    bill({.id = "billed", .total = 30, .status = "billed"});
    bill({.id = "paid", .total = 70, .paid = 70, .status = "paid"});
    bill({.id = "deferred", .total = 60});
    bill({.id = "voided", .total = 60});
    bill({.id = "deleted", .total = 60});
    bill({.id = "yday", .total = 60, .business_date = "2025-03-13"});
    bill({.id = "elsewhere", .total = 60, .outlet_id = "out-2"});
    // The marker isn't a valid time on purpose of the check: a bill is left out as soon as one of
    // these three columns is set, whatever it holds.
    run("UPDATE bills SET deferred_at = 'x' WHERE id = 'deferred'");
    run("UPDATE bills SET cancelled_at = 'x' WHERE id = 'voided'");
    run("UPDATE bills SET deleted_at = 'x' WHERE id = 'deleted'");
    const auto u = unpaid("s1");
    // The overpaid bill adds 0 and not -30, so it can't hide what others owe: 120 - 20, then 0,
    // then 30 make 130. It is still one of the three bills counted.
    EXPECT_DOUBLE_EQ(u.total, 100 + 0 + 30);
    EXPECT_EQ(u.count, 3);
}

TEST_F(DrawerFigures, PettyCashNetLeavesRejectedVouchersOut) {
    shift({.id = "s1"});
    petty("v-in", "s1", "cash_in", 50);
    petty("v-out", "s1", "cash_out", 20, "pending");
    petty("v-no", "s1", "cash_out", 5, "rejected");
    // The pending voucher counts and the rejected one doesn't: 50 in less 20 out is 30, where
    // including the rejected 5 would give 25.
    auto net = with_conn([](db::Connection& c) { return cash_shifts::shift_cash_movements(c, "s1"); });
    ASSERT_TRUE(net) << net.error().text();
    EXPECT_DOUBLE_EQ(*net, 30);

    payment("p1", "b1", 250.5, "cash", "2025-03-14", "2025-03-14T09:00:00.000Z");
    run("UPDATE staff_cash_shifts SET opening_cash = 1000 WHERE id = 's1'");
    petty("v-out2", "s1", "cash_out", 80);
    // Read only after the update above, so that the row passed on carries the opening cash of
    // 1000.
    const StaffCashShift row = read("s1");
    auto figures = with_conn(
        [&](db::Connection& c) { return cash_shifts::drawer_figures(c, "biz-1", row, "2025-03-14"); });
    ASSERT_TRUE(figures) << figures.error().text();
    EXPECT_DOUBLE_EQ(figures->cash_sales, 250.5);
    // The new voucher joins the earlier ones: 50 - 20 - 80.
    EXPECT_DOUBLE_EQ(figures->petty_cash_net, -50);
    // Opening cash, plus cash sales, plus the petty cash net: 1000 + 250.5 - 50.
    EXPECT_DOUBLE_EQ(figures->expected, 1200.5);
}

TEST_F(DrawerFigures, BlindCountSettingReadsOnlyOneAndTrue) {
    // Surrounding spaces and JSON quotes are tolerated, but letter case is not, so "TRUE" leaves
    // the setting off.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"\"true\"", true}, {" 1 ", true}, {"TRUE", false}, {"yes", false}, {"0", false},
    };
    const auto blind = [&] {
        return with_conn([](db::Connection& c) { return cash_shifts::hide_expected_cash(c, "biz-1"); });
    };
    // Checked before the loop writes anything: with no setting stored, the expected cash is not
    // hidden.
    auto none = blind();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (const auto& [value, on] : cases) {
        setting("hide_expected_cash_until_counted", value);
        auto got = blind();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, on) << value;
    }
}

TEST_F(DrawerFigures, FirstCounterIsNamedToEverybodyButTheCounter) {
    // Links the e-mail login user-owner to a staff row, so the owner's claims belong to a person
    // other than the counter.
    staff("st-owner", "Olga", "O1", "biz-1", "user-owner");
    shift({.id = "s1", .first_counted_cash = 100, .counted_by = "st-ravi"});
    auto shift_row = read("s1");
    access::Claims ravi;
    ravi.business_id = "biz-1";
    ravi.sub = "st-ravi";
    access::Claims owner = ravi;
    owner.sub = "user-owner";  // signed in by e-mail, linked to a staff row

    // Ravi made the count himself, so he gets no name back.
    auto name = cash_shifts::first_counter_name(true, fresh().get(), ravi, shift_row);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::nullopt);
    name = cash_shifts::first_counter_name(true, fresh().get(), owner, shift_row);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::optional<std::string>("Ravi"));
    // The same owner and row as before, but the flag is false, and that alone withholds the name.
    name = cash_shifts::first_counter_name(false, fresh().get(), owner, shift_row);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::nullopt);
    // Changes only the copy in memory. A counter who can't be found gives an empty string and not
    // nullopt, so a caller can still tell that somebody else counted.
    shift_row.counted_by = "nobody-known";
    name = cash_shifts::first_counter_name(true, fresh().get(), owner, shift_row);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::optional<std::string>(""));
}

TEST_F(DrawerFigures, CountedTogetherNotesTellEachDrawerWhereTheDifferenceIs) {
    shift({.id = "a", .business_date = "2025-03-12", .opened_at = "2025-03-12T08:00:00.000Z"});
    shift({.id = "b", .business_date = "2025-03-13", .opened_at = "2025-03-13T08:00:00.000Z", .staff_id = "st-ravi"});
    // Both rows are copied out before fresh() is used, and their order must match the expected and
    // counted vectors: Asha's drawer a first, Ravi's drawer b last.
    const std::vector<StaffCashShift> drawers = {read("a"), read("b")};

    // A drawer counted on its own gets no note, even though 90 counted differs from 100 expected.
    auto single = cash_shifts::counted_together_notes(fresh().get(), std::span(drawers).first(1), std::vector{100.0},
                                                      std::vector{90.0}, 90);
    ASSERT_TRUE(single);
    EXPECT_EQ((*single)[0], std::nullopt);

    struct Case {
        std::vector<double> expected;
        double counted;
        const char* first_ending;
        const char* last;
    };
    // The first drawer's note depends on its own share. With 120 counted it gets its full 100 and
    // the 30 missing shows on the last drawer; with 60 it gets 60 and is itself 40 short. At
    // -12.50 expected it is held at 0.00, so it shows 12.50 over while the last drawer, with 40
    // against 50, shows 10 short.
    const std::vector<Case> cases = {
        {{100, 50},
         120,
         "; any difference is shown there.",
         "Counted together with Asha's drawer of 12 Mar 2025: 120.00 counted for all of them against 150.00 "
         "expected."},
        {{100, 50},
         60,
         "; the difference was more than that drawer should hold, so part of the difference is shown "
         "here.",
         "Counted together with Asha's drawer of 12 Mar 2025: 60.00 counted for all of them against 150.00 "
         "expected."},
        {{-12.5, 50},
         40,
         "; 12.50 more was paid out of this drawer than it held, so it is counted at 0.00 and shows that much over "
         "here, taken off that drawer's figure.",
         "Counted together with Asha's drawer of 12 Mar 2025: 40.00 counted for all of them against 37.50 "
         "expected."},
    };
    for (const Case& c : cases) {
        // The notes are built from the shares that the real split produces, so the two functions
        // have to agree on who carries the difference.
        const auto shares = cash_shifts::split_drawer_count(c.expected, c.counted, std::nullopt);
        const std::vector<double> counted = {shares[0].counted, shares[1].counted};
        auto notes = cash_shifts::counted_together_notes(fresh().get(), drawers, c.expected, counted, c.counted);
        ASSERT_TRUE(notes) << notes.error().text();
        // Each note names the other drawer, so the first one points to Ravi's and the last one to
        // Asha's.
        EXPECT_EQ((*notes)[0], std::string("Counted together with Ravi's drawer of 13 Mar 2025") + c.first_ending);
        EXPECT_EQ((*notes)[1], std::string(c.last));
    }
}

TEST(EndShiftRights, OwnersPassAndOthersNeedThePermission) {
    access::Claims c;
    c.role = "owner";
    // The owner passes with an empty permission list.
    EXPECT_TRUE(cash_shifts::can_close_day(c));
    EXPECT_TRUE(cash_shifts::can_skip_count(c));
    c.role = "cashier";
    // Operating a drawer is not enough to close the day or to skip the count.
    c.permissions = {"cash_shifts:operate"};
    EXPECT_FALSE(cash_shifts::can_close_day(c));
    EXPECT_FALSE(cash_shifts::can_skip_count(c));
    c.permissions = {"sessions:operate", "cash_shifts:skip_count"};
    EXPECT_TRUE(cash_shifts::can_close_day(c));
    EXPECT_TRUE(cash_shifts::can_skip_count(c));
    c.role = "Owner";  // the slug is compared exactly
    // The list is replaced, so the rights granted above can't let this role through.
    c.permissions = {"cash_shifts:view"};
    EXPECT_FALSE(cash_shifts::can_close_day(c));
}

}  // namespace
}  // namespace plivon::cash_shifts_test
