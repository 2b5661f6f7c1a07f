// Recording petty cash: the approval limit, the drawer a cash-out is paid
// from, the category and supplier links, and the refusals that write nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/cash_shifts/service.hpp"
#include "areas/petty_cash/petty_cash_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::petty_cash_test {
namespace {

using nlohmann::json;

// Posts vouchers over HTTP and checks the reply together with what was stored, since a refusal
// must leave no voucher, sync or audit row behind. A recorded voucher needs a staff row of the
// caller's business; the outlet's limit then decides between approved and pending, and a cash-out
// that names a drawer must also fit into the cash expected there. One test calls the approval rule
// directly, without a server. The drawer tests build on stored state: a payment that succeeds
// lowers what the next one may take, so the order of their calls matters.
constexpr const char* kAddCash =
    "If more cash was added (from the owner or the bank), record it first as Cash In, then pay.";

// The limit itself is still approved and the first cent above it waits: 500 passes, 500.01 does
// not. A limit of 0 is a real limit that makes even 0.01 wait, while a negative, null or text
// value, or settings that are no object, mean there is no limit, so 1e9 passes. Cash-ins ignore
// the limit.
TEST(ApprovalStatus, ACashOutAboveTheLimitWaits) {
    struct Case {
        const char* settings;
        const char* type;
        double amount;
        const char* status;
    } cases[] = {
        {R"({})", "cash_out", 1e9, "approved"},
        {R"({"petty_cash_approval_limit":"500"})", "cash_out", 1e9, "approved"},  // text is no limit
        {R"({"petty_cash_approval_limit":null})", "cash_out", 1e9, "approved"},
        {R"({"petty_cash_approval_limit":-1})", "cash_out", 1e9, "approved"},
        {R"([500])", "cash_out", 1e9, "approved"},
        {R"({"petty_cash_approval_limit":0})", "cash_out", 0.01, "pending"},
        {R"({"petty_cash_approval_limit":500})", "cash_out", 500, "approved"},
        {R"({"petty_cash_approval_limit":500})", "cash_out", 500.01, "pending"},
        {R"({"petty_cash_approval_limit":499.5})", "cash_out", 499.51, "pending"},
        {R"({"petty_cash_approval_limit":500})", "cash_in", 10000, "approved"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cash_shifts::petty_cash_approval_status(json::parse(c.settings), c.type, c.amount), c.status)
            << c.settings << " " << c.type << " " << c.amount;
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Vouchers : public PettyCashFixture {};

constexpr const char* kNoStaffLink =
    "This login is not linked to a staff member. Sign in with a staff PIN to record petty cash.";

// An owner signed in by e-mail has a user id and no staff row of its own:
// the voucher names the staff row linked to the account, and without one the
// owner is told to sign in with a staff PIN.
TEST_F(Vouchers, AnOwnerAccountRecordsThroughItsLinkedStaffRow) {
    // The permission list is empty, so the owner role alone gets past the rights check: the
    // refusal below is a 400 about the staff link, not a 403.
    as("owner", {}, "biz-1", "out-1", "user-owner");
    const std::string body =
        R"({"outlet_id":"out-1","amount":40,"transaction_type":"cash_out","category":"Milk","description":"2 l"})";

    auto r = voucher(body);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"error":")") + kNoStaffLink + "\"}");
    EXPECT_EQ(writes(), 0);

    // A staff row of another business linked to the same account is not this
    // business's staff member.
    staff("st-meera-2", "Meera elsewhere", "M2", "biz-2", "user-owner");
    // The account now has a linked staff row, but in biz-2. The lookup has to match the business
    // as well as the account, or the voucher would name a stranger.
    EXPECT_EQ(voucher(body).status, 400u);
    EXPECT_EQ(writes(), 0);

    staff("st-meera", "Meera", "M1", "biz-1", "user-owner");
    r = voucher(body);
    ASSERT_EQ(r.status, 201u) << r.body;
    json j = r.json();
    // The voucher carries the staff row's id, not the account's id user-owner. The outlet has no
    // limit set here, so the voucher is approved at once and the recorder is also the approver.
    EXPECT_EQ(j["staff_id"], "st-meera");
    EXPECT_EQ(j["approved_by"], "st-meera");
    EXPECT_EQ(j["staff_name"], "Meera");
    EXPECT_EQ(j["approved_by_name"], "Meera");
    EXPECT_EQ(outbox("petty_cash_transaction", j["id"].get<std::string>(), "upsert"), 1);

    // Listed under that staff member like any voucher.
    auto list = get("/accounting/petty-cash");
    ASSERT_EQ(list.status, 200u) << list.body;
    // The list leaves out vouchers whose recorder has no staff row, so one stored under the bare
    // account id would be missing here.
    ASSERT_EQ(list.json()["data"].size(), 1u) << list.body;
    EXPECT_EQ(list.json()["data"][0]["staff_name"], "Meera");
}

TEST_F(Vouchers, TheApprovalLimitBoundary) {
    // The limit is read from the settings of the outlet named in the voucher, so it has to be in
    // place before the first post.
    outlet_settings(R"({"petty_cash_approval_limit":500})");

    // No drawer is named, so nothing is checked against drawer cash and cash_shift_id is stored as
    // null. The amount equals the limit and is approved on the spot, with the pinned clock as
    // approved_at.
    auto r = voucher(R"({"outlet_id":"out-1","amount":500,"transaction_type":"cash_out","category":"Rent",)"
                     R"("description":"Shop rent"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    // The id is generated, so it is taken from the reply and spliced into the expected text. 36
    // characters is the length of a UUID written with hyphens.
    const std::string id = r.json()["id"];
    EXPECT_EQ(id.size(), 36u);
    // The whole record, keys in column order then the two names.
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","business_id":"biz-1","outlet_id":"out-1","staff_id":"st-asha","cash_shift_id":null,)"
                          R"("transaction_type":"cash_out","amount":500.0,"category":"Rent","description":"Shop rent",)"
                          R"("receipt_image_path":null,"status":"approved","approved_by":"st-asha",)"
                          R"("approved_at":"2025-03-14T10:00:00.000Z","transaction_date":"2025-03-14T10:00:00.000Z",)"
                          R"("created_at":"2025-03-14T10:00:00.000Z","updated_at":"2025-03-14T10:00:00.000Z",)"
                          R"("category_id":null,"supplier_id":null,"staff_name":"Asha","approved_by_name":"Asha"})");
    EXPECT_EQ(outbox("petty_cash_transaction", id, "upsert"), 1);

    // One cent over the limit: the voucher is still created with 201, but approver and approval
    // time stay null. The date is free text that is not parsed, so an unreadable one does not fail
    // the request.
    r = voucher(R"({"outlet_id":"out-1","amount":500.01,"transaction_type":"cash_out","category":"Rent",)"
                R"("description":"Shop rent","transaction_date":"14/03 evening"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    json j = r.json();
    EXPECT_EQ(j["status"], "pending");
    EXPECT_TRUE(j["approved_by"].is_null());
    EXPECT_TRUE(j["approved_at"].is_null());
    EXPECT_EQ(j["approved_by_name"], "");
    EXPECT_EQ(j["staff_name"], "Asha");
    EXPECT_EQ(j["transaction_date"], "14/03 evening");  // stored as sent

    // Twenty times the limit, yet approved, because the limit applies to cash going out.
    r = voucher(R"({"outlet_id":"out-1","amount":10000,"transaction_type":"cash_in","category":"Float",)"
                R"("description":"From the bank"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["status"], "approved");

    // Recording writes no audit row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    // Three vouchers queue three sync entries: the pending one is sent as well and does not wait
    // for approval.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = 'petty_cash_transaction'"), 3);
}

TEST_F(Vouchers, BodiesThatFailTheCheckWriteNothing) {
    struct Case {
        const char* body;
        unsigned status;
        const char* error;
    } cases[] = {
        {R"({"outlet_id":"out-1","amount":0,"transaction_type":"cash_out","category":"x","description":"y"})", 400,
         "Amount, Type, Category, and Description are required"},
        {R"({"outlet_id":"out-1","amount":-5,"transaction_type":"cash_in","category":"x","description":"y"})", 400,
         "Amount, Type, Category, and Description are required"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"Cash_out","category":"x","description":"y"})", 400,
         "Amount, Type, Category, and Description are required"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_out","category":"","description":"y"})", 400,
         "Amount, Type, Category, and Description are required"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_out","category":"x","description":""})", 400,
         "Amount, Type, Category, and Description are required"},
        {R"({"outlet_id":"out-9","amount":5,"transaction_type":"cash_out","category":"x","description":"y"})", 400,
         "Invalid outlet ID: "},
        {R"({"outlet_id":"nowhere","amount":5,"transaction_type":"cash_out","category":"x","description":"y"})", 400,
         "Invalid outlet ID: "},
        // An unknown drawer for a cash-out, and a cash-in into a drawer
        // that is not one of this business's drawers at this outlet.
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_out","category":"x","description":"y",)"
         R"("cash_shift_id":"nowhere"})",
         409, "No cash drawer is open to pay from"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":"x","description":"y",)"
         R"("cash_shift_id":"nowhere"})",
         404, "Cash shift not found"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":"x","description":"y",)"
         R"("cash_shift_id":"theirs"})",
         404, "Cash shift not found"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":"x","description":"y",)"
         R"("cash_shift_id":"at-out-2"})",
         404, "Cash shift not found"},
        {R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_out","category":"x","description":"y",)"
         R"("cash_shift_id":""})",
         404, "Cash shift not found"},
    };
    // The foreign and the other-outlet drawer really exist, so their 404s come from the business
    // and outlet checks and not from a missing row. These rows go in directly and do not count in
    // writes().
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-zed', 'biz-2', 'Zed', 'Z1')");
    shift({.id = "theirs", .staff_id = "st-zed", .outlet_id = "out-9", .business_id = "biz-2"});
    shift({.id = "at-out-2", .outlet_id = "out-2"});
    for (const Case& c : cases) {
        const auto r = voucher(c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        // The expected text is matched as a prefix, because the outlet message goes on after its
        // colon.
        EXPECT_EQ(error_of(r).rfind(c.error, 0), 0u) << c.body << " " << r.body;
    }
    // A single count after the loop covers every case, since a row written by one of them would
    // still be there.
    EXPECT_EQ(writes(), 0);

    // The body reader refuses what does not fit the record, before the route.
    auto r = voucher(R"({"outlet_id":"out-1","transaction_type":"cash_out","category":"x"})");
    // Valid JSON that lacks a field gives 422. NaN is not JSON, and 1e999 does not fit into a
    // double, so the two bodies after this one give 400 instead.
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(r.body.find("missing field `amount`"), std::string::npos) << r.body;
    r = voucher(R"({"outlet_id":"out-1","amount":NaN,"transaction_type":"cash_out","category":"x","description":"y"})");
    EXPECT_EQ(r.status, 400u) << r.body;
    r = voucher(
        R"({"outlet_id":"out-1","amount":1e999,"transaction_type":"cash_out","category":"x","description":"y"})");
    EXPECT_EQ(r.status, 400u) << r.body;  // no infinite amounts
    EXPECT_EQ(writes(), 0);

    // A recorder with no staff row is told so and leaves nothing.
    as_cashier("nobody");
    // Everything in this body is acceptable, so the missing staff row is the one thing left to
    // refuse it.
    r = voucher(R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":"x","description":"y"})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(error_of(r), kNoStaffLink);
    EXPECT_EQ(writes(), 0);

    // A category of one space is a category; a cash-in may name a locked
    // drawer of its own outlet.
    as_cashier();
    // The lock matters for cash going out: the same kind of drawer answers a cash-out with 409.
    shift({.id = "locked", .locked_at = "2025-03-14T09:00:00.000Z"});
    r = voucher(R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":" ","description":"y",)"
                R"("cash_shift_id":"locked"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["cash_shift_id"], "locked");
    EXPECT_EQ(r.json()["category"], " ");
}

TEST_F(Vouchers, TheDrawerBoundsACashOutInWholeHundredths) {
    shift({.id = "d-1", .opening_cash = 100});
    // The amount is passed as text so that the body carries exactly the digits written in the
    // test, such as 100.006.
    const auto pay = [&](const char* amount) {
        return voucher(
            std::string(R"({"outlet_id":"out-1","amount":)") + amount +
            R"(,"transaction_type":"cash_out","category":"Milk","description":"Milk","cash_shift_id":"d-1"})");
    };

    // Both sides are compared after rounding to hundredths: 100.006 becomes 10001 against 10000 in
    // the drawer and is refused.
    auto r = pay("100.006");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, std::string(R"({"error":"The drawer should have 100.00. )") + kAddCash +
                          R"(","expected":100.0,"reason":"cash_out_above_drawer"})");
    EXPECT_EQ(writes(), 0);

    // 100.004 rounds to 10000 hundredths and just fits, although it is slightly more than the
    // drawer holds. The amount is stored unrounded, which leaves the drawer at -0.004.
    r = pay("100.004");
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["cash_shift_id"], "d-1");

    // The first payment now counts: the drawer is short by 0.004, which is
    // no hundredth, so it shows 0.00 and refuses even a cent.
    r = pay("0.01");
    EXPECT_EQ(r.status, 409u);
    // The remainder of -0.004 must round to a plain 0.0 in the reply, not to a negative zero,
    // since the body is compared as text.
    EXPECT_EQ(r.body, std::string(R"({"error":"The drawer should have 0.00. )") + kAddCash +
                          R"(","expected":0.0,"reason":"cash_out_above_drawer"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM petty_cash_transactions"), 1);
}

TEST_F(Vouchers, TheDrawersExpectedCashCountsSalesAndItsVouchers) {
    // The expected cash is 50 + 30 + 10 - 5 = 85. The card payment of 99 and the rejected voucher
    // of 70 stay out; the pending one already lowers the sum, so that money cannot be promised
    // twice.
    shift({.id = "d-1", .opening_cash = 50});
    payment("p-1", "b-1", 30);                              // cash taken today
    payment("p-2", "b-2", 99, "card");                      // not cash
    petty("v-in", "d-1", "cash_in", 10);                    // counts
    petty("v-pending", "d-1", "cash_out", 5, "pending");    // counts
    petty("v-rejected", "d-1", "cash_out", 70, "rejected");  // does not
    // The seeded vouchers already count in writes(), so the refusal is checked against this
    // starting figure instead of 0.
    const std::int64_t before = writes();

    const auto pay = [&](const char* amount) {
        return voucher(std::string(R"({"outlet_id":"out-1","amount":)") + amount +
                       R"(,"transaction_type":"cash_out","category":"Gas","description":"Gas","cash_shift_id":"d-1"})");
    };
    auto r = pay("85.01");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.json()["expected"], 85.0) << r.body;
    EXPECT_EQ(writes(), before);
    // Paying exactly 85 is allowed and empties the drawer. Both loops below depend on that: with
    // nothing left, even 0.01 is refused and the refusal's wording can be examined.
    ASSERT_EQ(pay("85").status, 201u);

    // A business that counts blind sees no figure.
    for (const char* hidden : {"1", "true", R"("true")", " 1 "}) {
        // The setting is stored as raw text. 1 and true switch hiding on, also as a quoted JSON
        // string or with spaces around them. The reply then drops the expected key and also keeps
        // the figure out of the message.
        setting("hide_expected_cash_until_counted", hidden);
        r = pay("0.01");
        EXPECT_EQ(r.status, 409u) << hidden;
        EXPECT_EQ(r.body, std::string(R"({"error":"This is more than the drawer should have. )") + kAddCash +
                              R"(","reason":"cash_out_above_drawer"})")
            << hidden;
    }
    for (const char* shown : {"TRUE", "yes", "0"}) {
        // The match is exact on case and word, so TRUE and yes do not hide the figure.
        setting("hide_expected_cash_until_counted", shown);
        EXPECT_TRUE(pay("0.01").json().contains("expected")) << shown;
    }
}

TEST_F(Vouchers, PaymentsFromOneDrawerAtOnceNeverOverdrawIt) {
    shift({.id = "d-1", .opening_cash = 100});
    // Made once before the threads start, so they share nothing but a finished string.
    const std::string token = this->token(
        {.role = "cashier", .permissions = {"cash_shifts:operate"}, .sub = "st-asha"});

    // Eight tills pay 30 each from a drawer that holds 100: three fit.
    std::atomic<int> paid{0}, refused{0}, other{0};
    // After three payments 10 is left, and a fourth would need 120 in total. Checking the drawer
    // and storing the voucher must therefore act as one step: if two tills could read the same
    // balance before either had stored its payment, more than three would get 201.
    std::vector<std::thread> tills;
    tills.reserve(8);
    for (int i = 0; i < 8; ++i) {
        tills.emplace_back([&] {
            // Each thread has its own client, so the requests can really overlap instead of
            // queuing on a shared one.
            test::HttpClient till(server_->port());
            till.set_bearer(token);
            const auto r = till.post_json("/api/v1/accounting/petty-cash",
                                          R"({"outlet_id":"out-1","amount":30,"transaction_type":"cash_out",)"
                                          R"("category":"x","description":"y","cash_shift_id":"d-1"})");
            (r.status == 201 ? paid : r.status == 409 ? refused : other)++;
        });
    }
    // The threads hold references to the counters and the token, so they must be joined before the
    // counts are read and before those locals go away.
    for (auto& t : tills) t.join();
    EXPECT_EQ(paid.load(), 3);
    EXPECT_EQ(refused.load(), 5);
    EXPECT_EQ(other.load(), 0);
    // The stored sum is checked besides the status codes: a payment that was written but answered
    // with 409 would make it more than 90.
    EXPECT_EQ(scalar<double>("SELECT SUM(amount) FROM petty_cash_transactions"), 90.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 3);
}

TEST_F(Vouchers, OnlyAnOpenDrawerOfTheOutletAndBusinessPays) {
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-zed', 'biz-2', 'Zed', 'Z1')");
    // Each of these drawers holds 500 against a payment of 1, so a shortage of cash cannot be the
    // reason for the refusal.
    shift({.id = "locked", .opening_cash = 500, .locked_at = "2025-03-14T09:00:00.000Z"});
    shift({.id = "at-out-2", .opening_cash = 500, .outlet_id = "out-2"});
    shift({.id = "theirs", .opening_cash = 500, .staff_id = "st-zed", .outlet_id = "out-9", .business_id = "biz-2"});
    for (const char* drawer : {"locked", "at-out-2", "theirs"}) {
        const auto r = voucher(std::string(R"({"outlet_id":"out-1","amount":1,"transaction_type":"cash_out",)"
                                           R"("category":"x","description":"y","cash_shift_id":")") +
                               drawer + R"("})");
        EXPECT_EQ(r.status, 409u) << drawer;
        // The answer is the same for a locked drawer, one at another outlet and one of another
        // business, so it does not tell the caller which case applied. A cash-in into the last two
        // gets 404 instead.
        EXPECT_EQ(r.body, R"({"error":"No cash drawer is open to pay from"})") << drawer;
    }
    EXPECT_EQ(writes(), 0);
}

TEST_F(Vouchers, ACashOutLinksItsCategoryAndSupplier) {
    category("c-food", "Food", 2);
    // Inserted second and sorting after c-food by id, but with display order 1 against 2. It can
    // win the lookup by name through its order alone, not through insertion or id order.
    category("c-food-first", "FOOD", 1);
    // Deleted, but a voucher that gives its id still links to it and takes over its name.
    category("c-old", "Old stuff", 3, true);
    category("c-theirs", "Theirs", 1, false, "biz-2");
    supplier("sup-1");
    supplier("sup-theirs", "biz-2");

    // The extra text goes in just before the closing brace, so it starts with its own comma. An
    // empty optional means the reply must hold null.
    struct Case {
        const char* extra;
        const char* type;
        const char* category;
        std::optional<std::string> category_id;
        std::optional<std::string> supplier_id;
        const char* stored_category;
    } cases[] = {
        // By name: any ASCII case, spaces at the ends, lowest order; the text stays as sent.
        {"", "cash_out", "  food ", "c-food-first", {}, "  food "},
        // By id, even deleted: the category's own name.
        {R"(,"category_id":"c-old")", "cash_out", "whatever", "c-old", {}, "Old stuff"},
        // Another business's id is not found; the name finds nothing either.
        {R"(,"category_id":"c-theirs")", "cash_out", "Theirs", {}, {}, "Theirs"},
        // An unknown id falls back to the name.
        {R"(,"category_id":"nope","supplier_id":"sup-1")", "cash_out", "Food", "c-food-first", "sup-1", "Food"},
        {R"(,"supplier_id":"sup-theirs")", "cash_out", "x", {}, {}, "x"},
        {R"(,"supplier_id":"unknown")", "cash_out", "x", {}, {}, "x"},
        {R"(,"supplier_id":"")", "cash_out", "x", {}, {}, "x"},
        // A cash-in links nothing.
        {R"(,"category_id":"c-food","supplier_id":"sup-1")", "cash_in", "Food", {}, {}, "Food"},
    };
    for (const Case& c : cases) {
        // The values are joined into the JSON without escaping, so a new case must not contain
        // quotes or backslashes. No drawer is named and no limit is set, which keeps both checks
        // out of the way.
        const auto r = voucher(std::string(R"({"outlet_id":"out-1","amount":3,"transaction_type":")") + c.type +
                               R"(","category":")" + c.category + R"(","description":"d")" + c.extra + "}");
        ASSERT_EQ(r.status, 201u) << c.extra << r.body;
        const json j = r.json();
        // A match by name leaves the text as typed, spaces included, while a match by id replaces
        // it: "whatever" is stored as "Old stuff".
        EXPECT_EQ(j["category"], c.stored_category) << c.extra;
        if (c.category_id) {
            EXPECT_EQ(j["category_id"], *c.category_id) << c.extra;
        } else {
            EXPECT_TRUE(j["category_id"].is_null()) << c.extra;
        }
        if (c.supplier_id) {
            EXPECT_EQ(j["supplier_id"], *c.supplier_id) << c.extra;
        } else {
            EXPECT_TRUE(j["supplier_id"].is_null()) << c.extra;
        }
    }
}

TEST_F(Vouchers, TheRightToRecord) {
    const std::string body =
        R"({"outlet_id":"out-1","amount":5,"transaction_type":"cash_in","category":"x","description":"y"})";
    // Viewing does not allow recording. Managing does, and so does cash_shifts:operate, which the
    // other tests here use through as_cashier().
    as("cashier", {"accounting:view"}, "biz-1", "out-1", "st-asha");
    EXPECT_EQ(voucher(body).status, 403u);
    as("cashier", {"accounting:manage"}, "biz-1", "out-1", "st-asha");
    EXPECT_EQ(voucher(body).status, 201u);
}

}  // namespace
}  // namespace plivon::petty_cash_test
