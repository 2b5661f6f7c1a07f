// The bill pull through its route and its desktop command, against the fake
// cloud.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/time_format.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "support/builders.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/wait.hpp"
#include "sync/pull/pull_fixture.hpp"
#include "sync/sync_log.hpp"
#include "sync/worker.hpp"

namespace plivon::pull_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The route's 409 answers and the desktop command's error are both compared with this one text, so
// the two ways in must keep the same wording.
constexpr const char* kOwnerSignIn =
    "Pulling bills from the cloud needs the owner to sign in on this terminal. Recent bills still arrive with the "
    "regular sync.";

// Adds to PullFixture the shapes of the cloud's bill replies. The builders give only what a bill,
// order or line needs to be accepted and leave out the ids of the business, the outlet and the
// parent row, so a plain reply also exercises the defaults the pull fills in.
class BillPull : public PullFixture {
protected:
    // The handler keeps its own copy of the bills, because it answers later, when the caller's
    // temporary is gone.
    void reply_bills(const json& bills) {
        cloud_.on("GET", "/api/v1/bills",
                  [bills](const test::FakeRequest&) { return test::FakeResponse::json(200, bills); });
    }
    // The query goes into the address as it is, so a test that wants a blank in it writes %20
    // itself.
    test::HttpResponse pull(const std::string& query = "from_date=2024-05-01&to_date=2024-05-07&outlet_id=out-1") {
        return get("/sync/pull-bills?" + query);
    }
    // The extra fields are merged last and win over the defaults: bill("f", {{"bill_number", ""}})
    // keeps the date and total but has an empty number. Orders and payments are absent until a
    // test sets them.
    static json bill(const std::string& id, const json& extra = json::object()) {
        json b = {{"id", id},
                  {"bill_number", "B-" + id},
                  {"business_date", "2024-05-01"},
                  {"status", "paid"},
                  {"total_amount", 120.5},
                  {"created_at", "2024-05-01T10:00:00Z"},
                  {"updated_at", "2024-05-01T10:00:00Z"}};
        b.update(extra);
        return b;
    }
    // Has no bill_id and no business_date, so a stored order shows whether it took both from the
    // bill it is nested in.
    static json order(const std::string& id, json items = json::array()) {
        return {{"id", id},
                {"order_number", "N-" + id},
                {"items", std::move(items)},
                {"created_at", "2024-05-01T10:00:00Z"},
                {"updated_at", "2024-05-01T10:00:00Z"}};
    }
    // Has no order_id, so the line belongs to the order around it; a test passes one in extra to
    // make the line name a different order.
    static json line(const std::string& id, const json& extra = json::object()) {
        json l = {{"id", id},
                  {"item_name", "Tea"},
                  {"quantity", 2},
                  {"created_at", "2024-05-01T10:00:00Z"},
                  {"updated_at", "2024-05-01T10:00:00Z"}};
        l.update(extra);
        return l;
    }
};

// Each row is wrong in one respect, so its status tells which check refused it. The rows refused
// for the query, the role or the outlet hold a good owner token, and the token rows have a good
// query and a caller who may pull.
TEST_F(BillPull, QueryCallerAndTokenAreCheckedBeforeTheCloud) {
    struct Case {
        const char* name;
        std::string query;
        test::Caller caller;
        std::optional<std::string> token;
        unsigned status;
        std::string body_part;
    };
    // Rows that send "a" and "b" as dates still get as far as the 403 for the outlet, so the query
    // is refused for missing or doubled fields, not for the form of its dates.
    const std::string q = "from_date=2024-05-01&to_date=2024-05-07&outlet_id=out-1";
    const Case cases[] = {
        {"no outlet_id", "from_date=a&to_date=b", {}, owner_cloud_token(), 400, "Failed to deserialize query string: "},
        {"from_date twice",
         "from_date=a&from_date=b&to_date=b&outlet_id=out-1",
         {},
         owner_cloud_token(),
         400,
         "from_date"},
        {"a waiter", q, {.role = "waiter"}, owner_cloud_token(), 403, "Insufficient permissions"},
        {"a manager",
         q,
         {.role = "manager", .permissions = {"reports:view"}},
         owner_cloud_token(),
         403,
         "Insufficient permissions"},
        {"another business's outlet",
         "from_date=a&to_date=b&outlet_id=out-b",
         {},
         owner_cloud_token(),
         403,
         "Insufficient permissions"},
        {"an outlet not held here",
         "from_date=a&to_date=b&outlet_id=out-zz",
         {},
         owner_cloud_token(),
         403,
         "Insufficient permissions"},
        {"no stored token", q + "&limit=5", {}, std::nullopt, 401, "Not authenticated with cloud"},
        {"a device token", q, {}, device_cloud_token(), 409, kOwnerSignIn},
        {"a blank token", q, {.role = "admin"}, std::string(" \t "), 409, kOwnerSignIn},
    };
    for (const auto& c : cases) {
        // The token is cleared both in the table and in the running state. With only one of them
        // cleared, the token of the row before could still be used and the 401 row would not get
        // its 401.
        run("DELETE FROM cloud_sync_state WHERE key = 'cloud_auth_token'");
        server_->state()->set_cloud_token(std::nullopt);
        if (c.token) store_token(*c.token);
        as(c.caller);
        auto r = pull(c.query);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_THAT(r.body, HasSubstr(c.body_part)) << c.name;
        // The texts of 401 and 409 differ but the code is the same, so a client can ask for the
        // owner's sign-in by the code alone.
        if (c.status == 401 || c.status == 409) {
            EXPECT_EQ(r.json()["code"], "owner_sign_in_required") << c.name;
        }
        // The row with from_date twice looks only for the field's name in the body, so the common
        // start of both 400 answers is checked here.
        if (c.status == 400) {
            EXPECT_THAT(r.body, StartsWith("Failed to deserialize query string: ")) << c.name;
        }
    }
    // A stored token is offered to the cloud token refresh first; no bill is
    // asked for.
    for (const auto& r : cloud_.requests()) EXPECT_EQ(r.path, "/api/v1/auth/refresh");
}

// Each case replaces the bills reply and pulls again with the same token and dates. The cloud's
// own refusals become 502, even its 401, which keeps them apart from the route's 401 for a till
// without a token; a reply that can't be read as a list of bills is a 500.
TEST_F(BillPull, CloudRepliesThatEndThePull) {
    store_token("  " + owner_cloud_token() + "\n");
    struct Case {
        const char* name;
        test::FakeResponse reply;
        unsigned status;
        std::string error_start;
    };
    // A reply that is only half readable writes no bill at all: a bill that
    // names a key twice, or nests too deep, refuses the whole reply.
    const std::string good = bill("a").dump();
    // Made as text, since a json object can't hold a key twice. substr(1) drops the bill's opening
    // brace, which gives {"total_amount":999, followed by the bill's own fields with total_amount
    // 120.5 among them.
    const std::string twice = R"({"total_amount":999,)" + bill("b").dump().substr(1);
    // The brackets are balanced, so this is well-formed JSON that fails only for its depth: 200
    // arrays inside each other against the limit of 128.
    const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "," +
                             bill("b").dump().substr(1);
    // In the first two cases the good bill a stands before the bad one. A pull that wrote bills as
    // it read them would have added a by then, and the count of bills after the loop would not be
    // 0.
    const Case cases[] = {
        {"a key twice in a bill", test::FakeResponse::text(200, "[" + good + "," + twice + "]", "application/json"),
         500, "JSON parse error: duplicate field `total_amount`"},
        {"a bill nested too deep", test::FakeResponse::text(200, "[" + good + "," + deep + "]", "application/json"),
         500, "JSON parse error: nested more than 128 deep"},
        {"an object", test::FakeResponse::json(200, {{"bills", json::array()}}), 500, "JSON parse error: "},
        {"broken JSON", test::FakeResponse::text(200, "[{"), 500, "JSON parse error: "},
        {"empty body", test::FakeResponse::text(200, ""), 500, "JSON parse error: "},
        {"404", test::FakeResponse::text(404, "not found"), 502, "Cloud error: not found"},
        {"401", test::FakeResponse::text(401, "token expired"), 502, "Cloud error: token expired"},
    };
    for (const auto& c : cases) {
        cloud_.script("GET", "/api/v1/bills", {c.reply});
        auto r = pull();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_THAT(staff_test::error_of(r), StartsWith(c.error_start)) << c.name;
    }
    // The token goes trimmed, and only the bearer header is added.
    auto sent = cloud_.requests_to("/api/v1/bills");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + owner_cloud_token());
    EXPECT_FALSE(sent[0].header("X-Outlet-ID").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills"), 0);

    // A reply of null counts as an empty list, unlike the empty body and the object above, which
    // are errors.
    cloud_.script("GET", "/api/v1/bills", {test::FakeResponse::text(200, "null")});
    auto none = pull("from_date=2024-05-01%20x&to_date=2024-05-07&outlet_id=out-1");
    ASSERT_EQ(none.status, 200u) << none.body;
    // The whole body is compared, which also fixes the order of the keys and shows that
    // insert_errors is left out when no bill failed.
    EXPECT_EQ(none.body, R"({"bills_count":0,"orders_count":0,"cloud_url":")" + cloud_.url() +
                             R"(","bills_fetched_from_cloud":0,"bill_details":[]})");
    // The route's from_date and to_date go to the cloud as start_date and end_date,
    // include_details is added, and the blank is escaped again on the way out.
    EXPECT_EQ(cloud_.requests_to("/api/v1/bills").back().query,
              "start_date=2024-05-01%20x&end_date=2024-05-07&outlet_id=out-1&include_details=true");
}

// One reply mixes a bill that can be added with one held here and several that can't be, to show
// that each bill stands or falls alone. Of the nine sent, a is added, held is passed over without
// an error, six are reported, and the one without an id is dropped unreported: 1 + 1 + 6 + 1 = 9.
TEST_F(BillPull, NewBillsAreAddedWholeOrNotAtAll) {
    store_token(owner_cloud_token());
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, status) VALUES ('held', 'biz-1', "
        "'out-1', 'B-held', '2024-05-01', 'unpaid')");
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) VALUES ('o-local', 'biz-1', "
        "'out-1', 'L1', '2024-05-01')");
    // An order outside the reply, with a line and an add-on of its own. Bill a sends an add-on
    // with the same id, ad-old, under another line, with a new name and price.
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) VALUES ('o-side', 'biz-1', "
        "'out-1', 'S1', '2024-05-01')");
    run("INSERT INTO order_items (id, business_id, order_id, item_name) VALUES ('l-side', 'biz-1', 'o-side', 'Tea')");
    run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name, price) VALUES ('ad-old', 'biz-1', "
        "'l-side', 'Old', 1)");
    cloud_.on("GET", "/api/v1/orders/o-remote", [](const test::FakeRequest&) {
        return test::FakeResponse::json(200, {{"id", "o-remote"},
                                              {"business_id", "biz-1"},
                                              {"outlet_id", "out-1"},
                                              {"order_number", "R1"},
                                              {"created_at", "2024-05-01T09:00:00Z"},
                                              {"updated_at", "2024-05-01T09:00:00Z"}});
    });

    // The date carries a time, and the row stores the day alone, 2024-05-01.
    json a = bill("a", {{"business_date", "2024-05-01T10:00:00Z"}});
    // Of the three lines, la is plain, l-remote names another order and the third has an empty id.
    // That third line, the add-on without an id and the order without an id are left out and don't
    // refuse the bill, so the summary says one order and two lines.
    a["orders"] = {order("oa",
                         {line("la", {{"addons",
                                       {{{"id", "ad-old"}, {"addon_name", "Changed"}, {"price", 9}},
                                        {{"id", "ad-new"}, {"addon_id", "x1"}, {"addon_name", "Milk"}, {"price", 5}},
                                        {{"addon_name", "no id"}}}}}),
                          line("l-remote", {{"order_id", "o-remote"}}), line("")}),
                   {{"order_number", "no id"}}};
    // The payment without an id is left out as well, hence a payments_count of 1.
    a["payments"] = {{{"id", "pa"},
                      {"amount", 120.5},
                      {"created_at", "2024-05-01T10:05:00Z"},
                      {"updated_at", "2024-05-01T10:05:00Z"}},
                     {{"amount", 1}}};
    // One character short of a full date. Bill g below has all ten but names month 13 and day 45;
    // both are refused with the same message.
    json c = bill("c", {{"business_date", "2024-05-0"}});
    json d = bill("d");
    // The order that can be added comes first, so od would stay behind if the bill were not undone
    // as a whole when o-local is found to be held here.
    d["orders"] = {order("od"), order("o-local")};
    json e = bill("e", {{"business_id", "biz-2"}});
    json f = bill("f", {{"bill_number", ""}});
    json g = bill("g", {{"business_date", "2024-13-45"}});
    json h = bill("h");
    // The payment names a bill that isn't here. That bill_id is kept and not replaced by h, so the
    // insert breaks the foreign key and takes the bill with it.
    h["payments"] = {{{"id", "ph"},
                      {"bill_id", "b-elsewhere"},
                      {"created_at", "2024-05-01T10:05:00Z"},
                      {"updated_at", "2024-05-01T10:05:00Z"}}};
    const json bills = {a, bill("held", {{"status", "void"}}), c, d, e, f, g, h, {{"bill_number", "no id"}}};
    reply_bills(bills);

    auto r = pull();
    ASSERT_EQ(r.status, 200u) << r.body;
    const json body = r.json();
    EXPECT_EQ(body["bills_count"], 1);
    // The order fetched for l-remote is not counted; orders_count covers the orders that came
    // inside the added bills.
    EXPECT_EQ(body["orders_count"], 1);
    EXPECT_EQ(body["bills_fetched_from_cloud"], 9);
    ASSERT_EQ(body["bill_details"].size(), 1u);
    // The summary's keys come in their fixed order.
    EXPECT_THAT(r.body, HasSubstr(R"({"bill_id":"a","bill_number":"B-a","status":"paid","total_amount":120.5,)"
                                  R"("business_date":"2024-05-01","orders_count":1,"order_items_count":2,)"
                                  R"("payments_count":1})"));
    EXPECT_THAT(r.body, StartsWith(R"({"bills_count":1,"orders_count":1,"cloud_url":)"));
    const std::string reason = "not added, retried on the next pull: ";
    // The errors follow the order of the reply. Bills refused for their date or number have a
    // message without the promise of a retry, and bill f shows two blanks because its number is
    // empty.
    EXPECT_EQ(body["insert_errors"],
              json({"Bill B-c (c): no business_date or bill_number from the cloud; not added",
                    "Bill B-d (d) " + reason + "order o-local is already on this till; left to the regular pull",
                    "Bill B-e (e) " + reason +
                        "bill: the row belongs to business biz-2, not to this till's business "
                        "biz-1",
                    "Bill  (f): no business_date or bill_number from the cloud; not added",
                    "Bill B-g (g): no business_date or bill_number from the cloud; not added",
                    "Bill B-h (h) " + reason +
                        "payment ph: error returned from database: (code: 787) FOREIGN KEY constraint failed"}))
        << body.dump();
    // What arrived, with the defaults of each level.
    EXPECT_EQ(scalar("SELECT business_id || '|' || outlet_id || '|' || business_date || '|' || status FROM bills "
                     "WHERE id = 'a'"),
              "biz-1|out-1|2024-05-01|paid");
    EXPECT_EQ(scalar("SELECT business_id || '|' || outlet_id || '|' || bill_id || '|' || business_date FROM orders "
                     "WHERE id = 'oa'"),
              "biz-1|out-1|a|2024-05-01");
    EXPECT_EQ(scalar("SELECT bill_id || '|' || business_date FROM bill_payments WHERE id = 'pa'"), "a|2024-05-01");
    // The add-on took its line from where it was nested. The price was sent as the whole number 5
    // and reads back as 5.0, so it is stored as a real.
    EXPECT_EQ(scalar("SELECT business_id || '|' || order_item_id || '|' || addon_id || '|' || addon_name || '|' || "
                     "price FROM order_item_addons WHERE id = 'ad-new'"),
              "biz-1|la|x1|Milk|5.0");
    // An add-on id already held here keeps its old row and leaves the bill standing, whereas a
    // held order id refuses the whole bill, as with d.
    EXPECT_EQ(scalar("SELECT addon_name || '|' || order_item_id FROM order_item_addons WHERE id = 'ad-old'"),
              "Old|l-side");
    // The line naming an order neither sent nor held had that order fetched.
    EXPECT_EQ(scalar("SELECT order_id FROM order_items WHERE id = 'l-remote'"), "o-remote");
    EXPECT_EQ(cloud_.requests_to("/api/v1/orders/o-remote").size(), 1u);
    // Nothing of a bill that was not added, nor a change to a bill held here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills WHERE id IN ('c', 'd', 'e', 'f', 'g', 'h')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE id = 'od'"), 0);
    EXPECT_EQ(scalar("SELECT status FROM bills WHERE id = 'held'"), "unpaid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);

    // The same dates again: what was added is held now, the rest is tried again.
    auto again = pull();
    // Bill a now goes the way of held: neither counted nor reported. The same six bills fail
    // again.
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.json()["bills_count"], 0);
    EXPECT_EQ(again.json()["insert_errors"].size(), 6u);
}

// A stop ends a bill pull that waits on a cloud that never answers, through
// the route (the server's stop) and the desktop command (the dispatcher's),
// whether the bills or the token refresh before them wait; nothing is written.
struct StopCase {
    // Also becomes the end of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bool command;        // the desktop command, else the route
    bool refresh_hangs;  // else the bills request hangs
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// A fixture of its own, so that the plain BillPull tests don't have to take a parameter.
class BillPullStop : public BillPull, public ::testing::WithParamInterface<StopCase> {};

// The pull runs on a second thread and blocks in the cloud, this thread stops the server or the
// dispatcher, and then both the stop and the pull must end within ten seconds.
TEST_P(BillPullStop, AStopCutsThePullShortAndWritesNothing) {
    const StopCase& c = GetParam();
    // A token within a week of its end is renewed first.
    const std::int64_t now = base::unix_seconds(server_->state()->clock.now());
    // With refresh_hangs the token ends in 86400 seconds, one day, so the pull has to renew it
    // first. The other end lies far beyond a week, so the pull goes straight to the bills.
    store_token(cloud_token(
        {{"sub", "u-owner"}, {"business_id", "biz-1"}, {"exp", c.refresh_hangs ? now + 86400 : 4102444800}}));
    const std::string hung = c.refresh_hangs ? "/api/v1/auth/refresh" : "/api/v1/bills";
    cloud_.on(c.refresh_hangs ? "POST" : "GET", hung,
              [](const test::FakeRequest&) { return test::FakeResponse::hang(); });
    // If the pull went on after its refresh was cut short, it would get bill x here and add it,
    // and the count at the end would show it.
    if (c.refresh_hangs) reply_bills(json::array({bill("x")}));

    server_->shell().manage(server_->state());
    commands::Dispatcher d(server_->shell());
    const json args = {
        {"fromDate", "2024-05-01"}, {"toDate", "2024-05-02"}, {"outletId", "out-1"}, {"businessId", "biz-1"}};
    // The async policy is needed: a deferred task would not start before get(), and the wait for
    // the cloud's request would run out.
    auto pulled = std::async(std::launch::async, [&] {
        if (c.command) {
            (void)test::call(d, "pull_bills_from_cloud_ipc", args);
            return;
        }
        try {
            (void)pull();
        } catch (const std::exception& e) {
            // The stopping server may close the connection instead of answering.
            std::cerr << "the pull ended without a reply: " << e.what() << '\n';
        }
    });
    // The stop must come after the request has reached the cloud; an earlier one would meet a pull
    // that isn't waiting on anything yet.
    ASSERT_TRUE(test::wait_until([&] { return !cloud_.requests_to(hung).empty(); }));
    const auto start = std::chrono::steady_clock::now();
    // Each way in has its own stop, so only the one that belongs to the running pull is used.
    if (c.command) {
        d.stop();
    } else {
        server_->stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Checked before get(), which has no time limit and would hang the test if the pull never
    // ended.
    ASSERT_EQ(pulled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Rethrows what the command's call may have thrown; the route's exceptions are caught in the
    // thread, since a dropped connection is an accepted end there.
    pulled.get();
    // Counted after the pull's thread has finished, so a late write is seen too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills"), 0);
    // For the command cases this is the second stop of the same dispatcher, so stop() has to bear
    // being called again.
    d.stop();
}

INSTANTIATE_TEST_SUITE_P(Stops, BillPullStop,
                         ::testing::Values(StopCase{"route_bills", false, false},
                                           StopCase{"route_refresh", false, true},
                                           StopCase{"command_bills", true, false},
                                           StopCase{"command_refresh", true, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The cloud is asked for a line's missing order while the pull holds no
// write lock: the handler takes the writer itself for a bounded while. A pull
// that held it across the request would hold it until this reply is sent.
TEST_F(BillPull, AMissingOrderIsFetchedWhileNothingHoldsTheWriter) {
    store_token(owner_cloud_token());
    // Atomic because the handler sets them while the test's own thread is blocked inside pull().
    std::atomic<int> asked{0};
    std::atomic<bool> writer_free{false};
    cloud_.on("GET", "/api/v1/orders/o-remote", [&](const test::FakeRequest&) {
        ++asked;
        auto& writer = server_->pool().writer_lock();
        // The limit turns a deadlock into a failed check: a pull holding the writer while it waits
        // for this reply makes the try give up after two seconds, and writer_free stays false. The
        // lock is released at once, because the pull needs the writer to add the bill once the
        // reply is in.
        if (writer.try_lock_for(std::chrono::seconds(2))) {
            writer.unlock();
            writer_free = true;
        }
        return test::FakeResponse::json(200, {{"id", "o-remote"},
                                              {"business_id", "biz-1"},
                                              {"outlet_id", "out-1"},
                                              {"order_number", "R1"},
                                              {"created_at", "2024-05-01T09:00:00Z"},
                                              {"updated_at", "2024-05-01T09:00:00Z"}});
    });
    json a = bill("a");
    // Only l-remote asks for a fetch; la names no order and goes under oa.
    a["orders"] = {order("oa", {line("la"), line("l-remote", {{"order_id", "o-remote"}})})};
    reply_bills(json::array({a}));

    auto r = pull();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["bills_count"], 1) << r.body;
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(writer_free.load());
    EXPECT_EQ(scalar("SELECT order_id FROM order_items WHERE id = 'l-remote'"), "o-remote");
    // The fetched order is stored too, not just used for a check, as the line's order_id has to
    // refer to a row.
    EXPECT_EQ(scalar("SELECT order_number FROM orders WHERE id = 'o-remote'"), "R1");
}

// The three calls go from no token, to a device token, to a device token with an operator's token
// beside it; only the last may reach the cloud.
TEST_F(BillPull, DesktopCommandUsesTheOperatorTokenWhenTheStoredOneCannot) {
    server_->shell().manage(server_->state());
    commands::Dispatcher d(server_->shell());
    reply_bills(json::array({bill("x")}));
    // The operator's token has a blank before it, and the header checked at the end has none, so
    // it is trimmed like a stored one.
    const json args = {{"fromDate", "2024-05-01"},
                       {"toDate", "2024-05-02"},
                       {"outletId", "out-1"},
                       {"businessId", "biz-1"},
                       {"operatorToken", " " + owner_cloud_token()}};

    json no_operator = args;
    no_operator.erase("operatorToken");
    auto unauthenticated = test::call(d, "pull_bills_from_cloud_ipc", no_operator);
    // A value here means that the command answered, not that it succeeded: the refusal is read out
    // of the answer.
    ASSERT_TRUE(unauthenticated.has_value());
    EXPECT_EQ(test::error_text(*unauthenticated), "Not authenticated with cloud");

    store_token(device_cloud_token());
    auto device_only = test::call(d, "pull_bills_from_cloud_ipc", no_operator);
    ASSERT_TRUE(device_only.has_value());
    EXPECT_EQ(test::error_text(*device_only), kOwnerSignIn);
    EXPECT_TRUE(cloud_.requests_to("/api/v1/bills").empty());

    // The device token is still stored, so the pull succeeds on the operator's token alone. The
    // command's value is JSON text and has to be parsed.
    auto pulled = json::parse(test::value(test::call(d, "pull_bills_from_cloud_ipc", args)));
    EXPECT_EQ(pulled["bills_count"], 1);
    EXPECT_FALSE(pulled.contains("insert_errors"));
    EXPECT_EQ(cloud_.requests_to("/api/v1/bills").back().header("Authorization"), "Bearer " + owner_cloud_token());
    d.stop();
}

}  // namespace
}  // namespace plivon::pull_test

namespace plivon::pull_test {
namespace {

// A manual sync run pulls the last seven days and reports what was not added.
TEST_F(BillPull, ManualSyncPullsTheLastSevenDays) {
    // The run is given no dates and no outlet; the worker works out the dates itself and asks for
    // the till's own outlet, out-1.
    store_token(owner_cloud_token());
    // The second bill's date is only a year, so the run has one bill to add and one to report.
    reply_bills(json::array({bill("ok"), bill("bad", {{"business_date", "2024"}})}));
    sync::SyncWorker worker(*server_->state());
    worker.manual_run();
    const auto sent = cloud_.requests_to("/api/v1/bills");
    ASSERT_EQ(sent.size(), 1u);
    const auto now = std::chrono::system_clock::now();
    // The range runs from the day seven days back to today: a run on 8 May asks for 1 May to 8
    // May.
    EXPECT_EQ(sent[0].query, "start_date=" + base::format_date(now - std::chrono::days(7)) +
                                 "&end_date=" + base::format_date(now) + "&outlet_id=out-1&include_details=true");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills WHERE id = 'ok'"), 1);
    // The log gives the number of bills not added and then the same message the route puts in
    // insert_errors.
    EXPECT_THAT(sync::sync_log_text(*server_->state()),
                HasSubstr("Pulled recent bills; 1 not added: Bill B-bad (bad): no business_date or bill_number from "
                          "the cloud; not added"));

    // A device token skips the pull with its own line.
    store_token(device_cloud_token());
    worker.manual_run();
    // The fake cloud keeps earlier requests, so a count still at 1 means that the second run sent
    // none.
    EXPECT_EQ(cloud_.requests_to("/api/v1/bills").size(), 1u);
    EXPECT_THAT(sync::sync_log_text(*server_->state()), HasSubstr("Skipped the 7-day bills pull"));
}

}  // namespace
}  // namespace plivon::pull_test
