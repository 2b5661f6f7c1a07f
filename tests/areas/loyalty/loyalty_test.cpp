// Loyalty over the real server: the settings document with its defaults and
// strict reading, accounts and the ledger, earning, redemption and preview,
// concurrent earns and the 32-bit limits.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "areas/loyalty/service.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// Drives the loyalty endpoints over HTTP and checks both the reply and the rows left in the
// database; one last test calls the settings parser directly. The fixture's helpers split the
// work: one pair plants and reads back the settings row, the others post earns and redemptions and
// look up a balance. Settings tests compare whole bodies as text, so key order and number form
// (10.0, not 10) are part of what they pin. Account tests begin with an earn, because that is what
// creates an account, and a refused call is checked by the balance or row count staying put.
constexpr const char* kDefaults =
    R"({"enabled":false,"earn_rate":1,"earn_per":10.0,"redeem_rate":1.0,"redeem_points":10,)"
    R"("min_redeem_points":50,"max_redeem_pct":50})";

class Loyalty : public ServerFixture {
protected:
    // Passing nullopt stores a row whose value is NULL, which is a different case from having no
    // row. The id is fixed, so a test that plants several values in turn deletes the earlier row
    // first.
    void store_settings(const std::optional<std::string>& value) {
        run("INSERT INTO settings (id, business_id, key, value) VALUES ('s-1', 'biz-1', 'loyalty_program', ?)", value);
    }
    // The outer optional comes from the query and the inner one from the nullable column; value_or
    // folds them together, so a missing row and a NULL value both come back as nullopt.
    std::optional<std::string> stored() {
        return scalar<std::optional<std::string>>(
                   "SELECT value FROM settings WHERE business_id = 'biz-1' AND key = 'loyalty_program'")
            .value_or(std::nullopt);
    }
    // The body is built by plain concatenation: extra must start with a comma, and customer must
    // need no JSON escaping. points is 64 bits wide so that a test can send a value the server has
    // to reject.
    test::HttpResponse earn(const std::string& customer, std::int64_t points, const std::string& extra = "") {
        return post("/loyalty/earn",
                    R"({"customer_id":")" + customer + R"(","points":)" + std::to_string(points) + extra + "}");
    }
    test::HttpResponse redeem(const std::string& customer, std::int64_t points) {
        return post("/loyalty/redeem",
                    R"({"customer_id":")" + customer + R"(","points":)" + std::to_string(points) + "}");
    }
    // Gives -1 when the customer has no account, so a missing account cannot pass for a balance of
    // zero.
    std::int64_t balance(const std::string& customer) {
        return scalar<std::int64_t>("SELECT current_balance FROM loyalty_accounts WHERE customer_id = ?", customer)
            .value_or(-1);
    }
};

TEST_F(Loyalty, SettingsDefaultUntilTheFirstPut) {
    auto r = get("/loyalty/settings");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kDefaults);
    // Reading the defaults does not create a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);

    // An empty object changes no field, yet the PUT stores the complete document, so from here on
    // the defaults come from the row.
    r = put("/loyalty/settings", "{}");
    EXPECT_EQ(r.body, kDefaults);
    EXPECT_EQ(stored(), kDefaults);
}

// Most values differ from the defaults in fields such as enabled or earn_rate, so a reader that
// kept the good fields and filled in the rest would show up in the body. The cases include a
// missing max_redeem_pct, a fraction for a whole number, a null, text after the object, a repeated
// key, a number above 32 bits and an array in place of the object.
TEST_F(Loyalty, UnreadableStoredSettingsGiveAllDefaults) {
    const char* values[] = {
        R"({"enabled":true,"earn_rate":2,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5})",
        R"({"enabled":true,"earn_rate":1.5,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5,"max_redeem_pct":9})",
        R"({"enabled":null,"earn_rate":1,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5,"max_redeem_pct":9})",
        R"({"enabled":true,"earn_rate":1,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5,"max_redeem_pct":9} x)",
        R"({"enabled":true,"earn_rate":1,"earn_rate":1,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5,"max_redeem_pct":9})",
        R"({"enabled":true,"earn_rate":3000000000,"earn_per":5,"redeem_rate":1,"redeem_points":10,"min_redeem_points":5,"max_redeem_pct":9})",
        R"([true,2,5.0,1.0,10,5,9])",
        "",
        "not json",
    };
    for (const char* value : values) {
        run("DELETE FROM settings");
        store_settings(std::string(value));
        EXPECT_EQ(get("/loyalty/settings").body, kDefaults) << value;
    }
    run("DELETE FROM settings");
    store_settings(std::nullopt);
    EXPECT_EQ(get("/loyalty/settings").body, kDefaults);
}

TEST_F(Loyalty, StoredSettingsAreReadAndMergedFieldByField) {
    // Surrounding spaces and an unknown key do not make the document unreadable, and a whole
    // number is accepted for a decimal field: earn_per 5 is read and written back as 5.0.
    store_settings(R"( {"extra":1,"enabled":true,"earn_rate":2,"earn_per":5,"redeem_rate":2.5,"redeem_points":4,)"
                   R"("min_redeem_points":0,"max_redeem_pct":100} )");
    // Taken before the PUT, to show below that the row is updated in place and not replaced.
    const std::string created = *scalar("SELECT created_at FROM settings WHERE id = 's-1'");
    EXPECT_EQ(get("/loyalty/settings").body,
              R"({"enabled":true,"earn_rate":2,"earn_per":5.0,"redeem_rate":2.5,"redeem_points":4,)"
              R"("min_redeem_points":0,"max_redeem_pct":100})");

    // A null field counts as absent, so enabled stays true, and earn_rate, which is not sent,
    // stays 2. The percentage has no upper bound of 100 here: 150 is stored as given. The
    // business_id in the body does not redirect the write, since stored() finds the merged
    // document under biz-1.
    auto r = put("/loyalty/settings", R"({"enabled":null,"earn_per":10,"max_redeem_pct":150,"business_id":"biz-2"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string merged = R"({"enabled":true,"earn_rate":2,"earn_per":10.0,"redeem_rate":2.5,"redeem_points":4,)"
                               R"("min_redeem_points":0,"max_redeem_pct":150})";
    EXPECT_EQ(r.body, merged);
    EXPECT_EQ(stored(), merged);  // the extra key is gone
    EXPECT_EQ(scalar("SELECT id || '|' || created_at FROM settings"), "s-1|" + created);
    // The exact match needs a clock that the fixture holds still. This timestamp has nine fraction
    // digits and a numeric offset, unlike the millisecond Z form that accounts get.
    EXPECT_EQ(scalar("SELECT updated_at FROM settings"), "2025-03-01T09:15:02.123456700+00:00");
}

// Stored settings that cannot be read at all (a value that is no text) are
// not a missing row: the PUT refuses rather than laying its keys over the
// defaults and overwriting what is stored.
TEST_F(Loyalty, APutWhoseSettingsReadFailsStoresNothing) {
    // The bytes are a readable JSON object; it is the BLOB storage class alone that makes reading
    // the column as text fail.
    run("INSERT INTO settings (id, business_id, key, value) VALUES ('s-1', 'biz-1', 'loyalty_program', "
        "CAST('{\"enabled\":true}' AS BLOB))");
    auto r = put("/loyalty/settings", R"({"earn_rate":3})");
    EXPECT_EQ(r.status, 500u) << r.body;
    // typeof is part of the comparison because the same characters rewritten as TEXT would
    // otherwise look unchanged.
    EXPECT_EQ(scalar("SELECT typeof(value) || ':' || CAST(value AS TEXT) FROM settings"), R"(blob:{"enabled":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(Loyalty, APutOfTheWrongTypeStoresNothing) {
    // In turn: a fraction for a whole number, text for a boolean, one more than the 32-bit maximum
    // of 2147483647, and a repeated key. None of them falls back to a default or to the last value
    // given.
    for (const char* body : {R"({"earn_rate":2.5})", R"({"enabled":"yes"})", R"({"redeem_points":2147483648})",
                             R"({"enabled":true,"enabled":false})"}) {
        auto r = put("/loyalty/settings", body);
        EXPECT_EQ(r.status, 422u) << body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(Loyalty, EarnCreatesTheAccountAndRedeemSpendsIt) {
    auto r = earn("cust-1", 120, R"(,"bill_id":"b-1","notes":"first visit")");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto account = json::parse(r.body);
    EXPECT_EQ(account["current_balance"], 120);
    EXPECT_EQ(account["total_points_earned"], 120);
    EXPECT_EQ(account["total_points_redeemed"], 0);
    const std::string id = account["id"];
    // One earn queues two outbox entries, one for the account and one for the ledger line.
    EXPECT_EQ(outbox("loyalty_account", id, "upsert"), 1);
    EXPECT_EQ(outbox_of("loyalty_transaction"), 1);
    // The creation keeps the column default's form; the change the strftime one.
    EXPECT_TRUE(
        std::regex_match(account["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(account["updated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // One point more than the balance of 120 is refused. The ledger size of 2 further down also
    // shows that this attempt left no entry.
    EXPECT_EQ(redeem("cust-1", 121).body, R"({"error":"Insufficient points balance"})");
    r = redeem("cust-1", 120);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["current_balance"], 0);
    EXPECT_EQ(json::parse(r.body)["total_points_redeemed"], 120);

    auto ledger = json::parse(get("/loyalty/account/cust-1/transactions").body);
    ASSERT_EQ(ledger.size(), 2u);
    // A multiset makes the comparison independent of which of two entries written moments apart is
    // listed first. dump() keeps the quotes on text, so a JSON null cannot be confused with the
    // word null. A redemption is recorded with positive points, and its direction is in the type.
    std::multiset<std::string> kinds;
    for (const auto& entry : ledger) {
        kinds.insert(entry["transaction_type"].get<std::string>() + "/" + std::to_string(entry["points"].get<int>()) +
                     "/" + std::to_string(entry["balance_after"].get<int>()) + "/" + entry["bill_id"].dump() + "/" +
                     entry["order_id"].dump() + "/" + entry["notes"].dump());
    }
    EXPECT_EQ(kinds,
              (std::multiset<std::string>{R"(earn/120/120/"b-1"/null/"first visit")", "redeem/120/0/null/null/null"}));

    auto list = json::parse(get("/loyalty/accounts?customer_id=cust-1&limit=1").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    // A customer_id sent without a value still filters, so the account of cust-1 is not listed.
    EXPECT_EQ(get("/loyalty/accounts?customer_id=").body, "[]");
}

TEST_F(Loyalty, CustomersWithoutAnAccount) {
    // The redemption and its preview share the error text but not the status: 400 for the first,
    // 404 for the second.
    EXPECT_EQ(redeem("nobody", 1).status, 400u);
    EXPECT_EQ(redeem("nobody", 1).body, R"({"error":"No loyalty account found"})");
    auto preview = post("/loyalty/redeem/preview", R"({"customer_id":"nobody","points":1})");
    EXPECT_EQ(preview.status, 404u);
    EXPECT_EQ(preview.body, R"({"error":"No loyalty account found"})");
    auto account = get("/loyalty/account/nobody");
    EXPECT_EQ(account.status, 404u);
    EXPECT_EQ(account.body, R"({"error":"Loyalty account not found"})");
    EXPECT_EQ(get("/loyalty/account/nobody/transactions").body, "[]");
    // None of the calls above opened an account as a side effect.
    EXPECT_EQ(count("SELECT COUNT(*) FROM loyalty_accounts"), 0);

    // Accounts belong to the business: another business's one is not seen.
    run("INSERT INTO loyalty_accounts (id, business_id, customer_id, current_balance) VALUES ('a2', 'biz-2', 'c', 9)");
    EXPECT_EQ(get("/loyalty/account/c").status, 404u);
    EXPECT_EQ(get("/loyalty/accounts").body, "[]");
}

// The discount is points / redeem_points * redeem_rate: with the defaults, 55 / 10 * 1.0 = 5.5, so
// a part of a block counts. With redeem_points at 3, 10 points give 3.33, rounded to two decimals,
// and a zero divisor gives 0.0 instead of an error. The preview prices 10 points although
// min_redeem_points is 50 and the programme is not enabled.
TEST_F(Loyalty, PreviewValuesPointsWithTheSettings) {
    ASSERT_EQ(earn("c", 100).status, 200u);
    auto value = [&](int points) {
        auto r = post("/loyalty/redeem/preview", R"({"customer_id":"c","points":)" + std::to_string(points) + "}");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.body;
    };
    EXPECT_EQ(value(50), R"({"balance_after":50,"current_balance":100,"discount_amount":5.0,"points":50})");
    EXPECT_EQ(value(55), R"({"balance_after":45,"current_balance":100,"discount_amount":5.5,"points":55})");
    ASSERT_EQ(put("/loyalty/settings", R"({"redeem_points":3})").status, 200u);
    EXPECT_EQ(json::parse(value(10))["discount_amount"], 3.33);
    ASSERT_EQ(put("/loyalty/settings", R"({"redeem_points":0})").status, 200u);
    EXPECT_EQ(json::parse(value(10))["discount_amount"], 0.0);

    auto refused = post("/loyalty/redeem/preview", R"({"customer_id":"c","points":101})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"current_balance":100,"error":"Insufficient points balance","requested_points":101})");
    // Previews, granted or refused, spend nothing.
    EXPECT_EQ(balance("c"), 100);
}

TEST_F(Loyalty, ConcurrentEarnsOnOneAccountAllCount) {
    // An earn of zero points opens the account first, so the threads compete over updating one row
    // and not over creating it. It also writes a ledger entry, which is the + 1 in the counts
    // below.
    ASSERT_EQ(earn("shared", 0).status, 200u);
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const std::string token = owner_token();
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread has its own
        // client, and failures are counted in an atomic and asserted after the join.
        threads.emplace_back([&, t] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            for (int i = 0; i < kEach; ++i) {
                auto r = client.post_json("/api/v1/loyalty/earn",
                                          R"({"customer_id":"shared","points":)" + std::to_string(t + 1) + "}");
                if (r.status != 200) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Thread t earns t + 1 points 15 times, so the sum is 15 * (1 + 2 + 3 + 4 + 5 + 6) = 315. A
    // lost update would leave the balance below it.
    const std::int64_t expected = std::int64_t{kEach} * (kThreads * (kThreads + 1) / 2);
    EXPECT_EQ(balance("shared"), expected);
    EXPECT_EQ(scalar<std::int64_t>("SELECT total_points_earned FROM loyalty_accounts WHERE customer_id = 'shared'"),
              expected);
    // 6 * 15 + 1 = 91 entries. The threads' earns are all positive, so the balance rises at each
    // one and 91 distinct balance_after values are expected too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM loyalty_transactions WHERE customer_id = 'shared'"), kThreads * kEach + 1);
    // Each entry's balance_after is a distinct step: no two earns read the same balance.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT balance_after) FROM loyalty_transactions WHERE customer_id = 'shared'"),
              kThreads * kEach + 1);
}

TEST_F(Loyalty, BalancesStayWithinThirtyTwoBitsAndAboveZero) {
    ASSERT_EQ(earn("big", 2147483647).status, 200u);
    const auto ledger = count("SELECT COUNT(*) FROM loyalty_transactions");
    auto r = earn("big", 1);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"Points out of range"})");
    EXPECT_EQ(balance("big"), 2147483647);

    ASSERT_EQ(earn("small", 5).status, 200u);
    // A negative earn takes points away and obeys the same floor as a redemption: 5 - 6 would be
    // -1.
    r = earn("small", -6);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"Insufficient points balance"})");
    EXPECT_EQ(earn("small", -5).status, 200u);  // down to zero is fine
    EXPECT_EQ(balance("small"), 0);

    // A negative redemption that would overflow the balance.
    ASSERT_EQ(redeem("big", -1).status, 400u);
    EXPECT_EQ(balance("big"), 2147483647);
    // The two new entries are the earns of 5 and -5 for small; the three refused calls wrote none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM loyalty_transactions"), ledger + 2);

    // A points value outside 32 bits never reaches the routes.
    EXPECT_EQ(earn("big", 2147483648LL).status, 422u);
}

TEST(LoyaltySettingsText, ReadsOnlyTheFullObject) {
    EXPECT_TRUE(loyalty::parse_loyalty_settings(kDefaults).has_value());
    // A second object after a complete one makes the whole text unreadable, so the parser has to
    // check that the input ends.
    EXPECT_FALSE(loyalty::parse_loyalty_settings(std::string(kDefaults) + "{}").has_value());
    // The parser checks presence and type, not whether a value makes sense: a negative earn_rate
    // passes, and 1e2 is a valid spelling of 100.0.
    auto s = loyalty::parse_loyalty_settings(
        R"({"enabled":true,"earn_rate":-3,"earn_per":1e2,"redeem_rate":0,"redeem_points":10,"min_redeem_points":50,"max_redeem_pct":50})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->earn_rate, -3);
    EXPECT_EQ(s->earn_per, 100.0);
}

}  // namespace
}  // namespace plivon::staff_test
