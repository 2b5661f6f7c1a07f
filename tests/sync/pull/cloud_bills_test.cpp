// The pull's bill, order, order-line and payment arms, on the server's own
// migrated database, with the fake cloud for the fetch of a missing order
// (made before the line is written, as the pull makes it).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "support/fake_cloud.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/pull/cloud_bills.hpp"
#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

using sync::cloud_rows::upsert_cloud_bill;
using sync::cloud_rows::upsert_cloud_bill_payment;
using sync::cloud_rows::upsert_cloud_order;
using sync::cloud_rows::upsert_cloud_order_item;
using ::testing::HasSubstr;

// The builders below give the least row their arm accepts, with fixed ids (b1, o1, l1) and one
// fixed stamp, 10:00 on 2030-01-01. Writing a builder's row twice is thus a write with an equal
// stamp, which leaves the stored row as it was; a test that wants an update must pass a later
// updated_at. The line names order o1, so a test puts that order first, or put_line looks for it
// in the cloud.
class SalesArms : public PullFixture {
protected:
    // The extra keys replace or join the defaults at the top level, and a nested object is taken
    // whole. Status, taxes and business date are left out on purpose of the row, so that a test
    // sees the arm's defaults unless it names them.
    static json bill(const json& extra = json::object()) {
        json row = {{"id", "b1"},
                    {"business_id", "biz-1"},
                    {"outlet_id", "out-1"},
                    {"bill_number", "B-1"},
                    {"created_at", "2030-01-01T10:00:00Z"},
                    {"updated_at", "2030-01-01T10:00:00Z"}};
        row.update(extra);
        return row;
    }
    // Names no bill, so it can be stored on its own; a test that passes bill_id must hold that
    // bill first. Static, which lets the fake cloud's capture-free handlers build their answers
    // with it.
    static json order(const json& extra = json::object()) {
        json row = {{"id", "o1"},
                    {"business_id", "biz-1"},
                    {"outlet_id", "out-1"},
                    {"order_number", "7"},
                    {"created_at", "2030-01-01T10:00:00Z"},
                    {"updated_at", "2030-01-01T10:00:00Z"}};
        row.update(extra);
        return row;
    }
    // Carries no quantity: the arm then stores 1 and leaves original_quantity NULL, which is not
    // the same as a line sent with quantity 1.
    static json line(const json& extra = json::object()) {
        json row = {{"id", "l1"},
                    {"business_id", "biz-1"},
                    {"order_id", "o1"},
                    {"item_name", "Tea"},
                    {"created_at", "2030-01-01T10:00:00Z"},
                    {"updated_at", "2030-01-01T10:00:00Z"}};
        row.update(extra);
        return row;
    }
    // Hands back the arm's result unchecked, so a test can assert a success or compare the
    // refusal's text.
    ArmResult put_bill(const json& row) {
        return on_conn([&](db::Connection& c) { return upsert_cloud_bill(c, row); });
    }
    ArmResult put_order(const json& row) {
        return on_conn([&](db::Connection& c) { return upsert_cloud_order(c, row); });
    }
    // As the pull does it: the line's order, when neither held nor sent, is
    // fetched before the line is written.
    ArmResult put_line(const json& row) {
        sync::pull::OrderIds named;
        // The type is checked before the read because get<std::string>() throws on a number or
        // null, and the key is looked up first because operator[] on a const json must not be
        // given a missing one. A row without a text order_id reaches the arm with no order named.
        if (row.contains("order_id") && row["order_id"].is_string()) named.insert(row["order_id"].get<std::string>());
        // Runs before on_conn, so the request to the cloud is over when the write begins. What
        // comes back is passed on to the arm, and a failed fetch shows up there as the line's own
        // error.
        const auto orders = sync::pull::prefetch_missing_orders(*server_->state(), named, {});
        return on_conn([&](db::Connection& c) { return upsert_cloud_order_item(c, row, orders); });
    }
    // There is no fetch for a payment's bill, unlike a line's order: the bill must be held
    // already.
    ArmResult put_payment(const json& row) {
        return on_conn([&](db::Connection& c) { return upsert_cloud_bill_payment(c, row); });
    }
};

TEST_F(SalesArms, TaxHalvesDatesAndDefaults) {
    struct Case {
        const char* name;
        json extra;
        const char* expected;  // cgst|sgst|order_ids|status|zatca_status|business_date
    };
    // For a bill the first half is rounded to cents and the second is what remains: 7.25 / 2 =
    // 3.625 gives 3.63, and 7.25 - 3.63 = 3.62, so the halves still add up to the total. With one
    // half given the other is the difference, 18 - 5 = 13. Two given halves are stored as they
    // are, even where 1 + 2 is not the total of 10. An empty business date stays empty; an absent
    // one comes from created_at.
    const Case cases[] = {
        {"halves from the total", {{"total_tax_amount", 7.25}}, "3.63|3.62|[]|unpaid|pending|2030-01-01"},
        {"halves as given",
         {{"total_tax_amount", 10}, {"cgst_amount", 1}, {"sgst_amount", 2}},
         "1.0|2.0|[]|unpaid|pending|2030-01-01"},
        {"one half given", {{"total_tax_amount", 18}, {"cgst_amount", 5}}, "5.0|13.0|[]|unpaid|pending|2030-01-01"},
        {"order ids array", {{"order_ids", {"o1", "o2"}}}, "0.0|0.0|[\"o1\",\"o2\"]|unpaid|pending|2030-01-01"},
        {"order ids text", {{"order_ids", "o1,o2"}}, "0.0|0.0|o1,o2|unpaid|pending|2030-01-01"},
        {"empty business date", {{"business_date", ""}}, "0.0|0.0|[]|unpaid|pending|"},
        {"date of a time", {{"business_date", "2030-02-03T23:00:00+05:30"}}, "0.0|0.0|[]|unpaid|pending|2030-02-03"},
    };
    for (const auto& c : cases) {
        // The cases share id b1 and one stamp, so without the delete the second write would be
        // skipped as not newer and the check would read the first case's values.
        run("DELETE FROM bills");
        auto applied = put_bill(bill(c.extra));
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        // In SQLite a NULL operand makes the whole || result NULL, so a match also shows that none
        // of the six columns was left NULL.
        EXPECT_EQ(scalar("SELECT cgst_amount || '|' || sgst_amount || '|' || order_ids || '|' || status || '|' || "
                         "zatca_status || '|' || business_date FROM bills WHERE id = 'b1'"),
                  c.expected)
            << c.name;
    }
    // A creation time that is no text is bound as NULL, which the table refuses.
    auto undated = put_order(order({{"created_at", 5}}));
    ASSERT_FALSE(undated.has_value());
    EXPECT_THAT(undated.error(), HasSubstr("NOT NULL constraint failed: orders.created_at"));

    // An order's halves are not rounded.
    ASSERT_TRUE(put_order(order({{"total_tax_amount", 7.25}, {"tax_breakdown", {{"gst", 5}}}})).has_value());
    // The same 7.25 that a bill splits into 3.63 and 3.62 gives 3.625 twice here. The breakdown
    // object is stored as compact JSON text, and the last three values are defaults, as the row
    // names none of them.
    EXPECT_EQ(scalar("SELECT cgst_amount || '|' || sgst_amount || '|' || tax_breakdown || '|' || status || '|' || "
                     "order_source || '|' || discount_type FROM orders WHERE id = 'o1'"),
              "3.625|3.625|{\"gst\":5}|draft|pos|fixed");
}

// The steps build on each other: the session before the bill, the bill before its order and
// payment, the order before its lines. Moving one changes what the later ones find.
TEST_F(SalesArms, NewerRowsReplaceOnlyCloudColumns) {
    // Must be held before the bill that names it, or the bill would be stored without a session
    // and the later check for s1 would fail.
    run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, opened_at) VALUES ('s1', 'biz-1', "
        "'out-1', '2030-01-01', '2030-01-01T08:00:00Z')");
    ASSERT_TRUE(put_bill(bill({{"session_id", "s1"}, {"status", "paid"}, {"zatca_status", "sent"}})).has_value());
    // Two columns that no cloud row in this test names, set by SQL so that the newer bill below
    // has something local to overwrite if it went too far.
    run("UPDATE bills SET round_off_amount = 0.4, cancel_reason = 'kept' WHERE id = 'b1'");

    // Equal and earlier stamps leave the row; a later one replaces what the
    // cloud owns and keeps the number, date, session and local columns.
    ASSERT_TRUE(put_bill(bill({{"status", "void"}})).has_value());
    ASSERT_TRUE(put_bill(bill({{"status", "void"}, {"updated_at", "2030-01-01T09:00:00Z"}})).has_value());
    // A skipped write also reports success, so the stored status is what tells that neither of the
    // two rows was applied.
    EXPECT_EQ(scalar("SELECT status FROM bills WHERE id = 'b1'"), "paid");
    // One millisecond is enough to be newer. The row names neither status nor zatca_status, so
    // these two go back to their defaults rather than keep "paid" and "sent": for such a column, a
    // key missing from a newer row means a reset.
    ASSERT_TRUE(put_bill(bill({{"bill_number", "B-99"},
                               {"business_date", "2031-01-01"},
                               {"session_id", "s-unknown"},
                               {"updated_at", "2030-01-01T10:00:00.001Z"}}))
                    .has_value());
    EXPECT_EQ(scalar("SELECT bill_number || '|' || business_date || '|' || session_id || '|' || status || '|' || "
                     "zatca_status || '|' || round_off_amount || '|' || cancel_reason FROM bills WHERE id = 'b1'"),
              "B-1|2030-01-01|s1|unpaid|pending|0.4|kept");
    // A new bill of a session not held here is stored without one.
    ASSERT_TRUE(put_bill(bill({{"id", "b2"}, {"bill_number", "B-2"}, {"session_id", "s-unknown"}})).has_value());
    // An unknown session does not fail the bill, whereas an unknown bill fails a payment further
    // down.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills WHERE id = 'b2' AND session_id IS NULL"), 1);

    // Lines: a newer, smaller quantity keeps the kitchen state.
    ASSERT_TRUE(put_order(order({{"bill_id", "b1"}})).has_value());
    // Order o1 is held by now, so put_line needs no cloud. The first quantity, 3, is also recorded
    // as original_quantity.
    ASSERT_TRUE(put_line(line({{"quantity", 3},
                               {"unit_price", 20},
                               {"notes", "hot"},
                               {"kot_sent", 1},
                               {"batch_number", 2},
                               {"item_total", 60}}))
                    .has_value());
    EXPECT_EQ(scalar("SELECT CAST(original_quantity AS TEXT) FROM order_items WHERE id = 'l1'"), "3.0");
    // Differs from the stored line in eight values, but quantity, item_total and cancelled_at are
    // the ones expected to follow. The price, notes, kot_sent and batch number must stay as first
    // written.
    ASSERT_TRUE(put_line(line({{"quantity", 1},
                               {"item_total", 20},
                               {"unit_price", 99},
                               {"notes", "cold"},
                               {"kot_sent", 0},
                               {"batch_number", 9},
                               {"cancelled_at", "2030-01-01T11:00:00Z"},
                               {"updated_at", "2030-01-01T11:00:00Z"}}))
                    .has_value());
    // Traced: quantity 3 becomes 1 while the original stays 3, the total 60 becomes 20, the price
    // stays 20 and not 99, and the kitchen columns stay hot, 1 and 2.
    EXPECT_EQ(scalar("SELECT quantity || '|' || original_quantity || '|' || item_total || '|' || unit_price || '|' || "
                     "notes || '|' || kot_sent || '|' || batch_number || '|' || cancelled_at FROM order_items WHERE "
                     "id = 'l1'"),
              "1.0|3.0|20.0|20.0|hot|1|2|2030-01-01T11:00:00Z");
    ASSERT_TRUE(
        put_line(line({{"cancelled_at", "2030-05-05T00:00:00Z"}, {"updated_at", "2030-01-02T00:00:00Z"}})).has_value());
    // Although the row is newer, the first cancellation time stands; a later one does not replace
    // it.
    EXPECT_EQ(scalar("SELECT cancelled_at || '|' || quantity FROM order_items WHERE id = 'l1'"),
              "2030-01-01T11:00:00Z|1.0");
    ASSERT_TRUE(put_line(line({{"id", "l2"}})).has_value());
    // The original quantity is recorded when the cloud sends a quantity, not when the default of 1
    // is filled in; l3 below, sent with 2, gets both.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id = 'l2' AND quantity = 1 AND original_quantity IS "
                    "NULL AND unit = 'pcs'"),
              1);
    ASSERT_TRUE(put_line(line({{"id", "l3"}, {"quantity", 2}})).has_value());
    EXPECT_EQ(scalar("SELECT quantity || '|' || original_quantity FROM order_items WHERE id = 'l3'"), "2.0|2.0");

    // A payment of a bill not held here fails on the foreign key.
    auto orphan = put_payment({{"id", "p1"},
                               {"business_id", "biz-1"},
                               {"bill_id", "b-none"},
                               {"created_at", "2030-01-01T10:00:00Z"},
                               {"updated_at", "2030-01-01T10:00:00Z"}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error(), HasSubstr("FOREIGN KEY constraint failed"));
    // The payment's date is taken from its own created_at, 2030-01-03, not from the bill's date of
    // 2030-01-01.
    ASSERT_TRUE(put_payment({{"id", "p2"},
                             {"business_id", "biz-1"},
                             {"bill_id", "b1"},
                             {"amount", 50},
                             {"created_at", "2030-01-03T10:00:00Z"},
                             {"updated_at", "2030-01-03T10:00:00Z"}})
                    .has_value());
    EXPECT_EQ(scalar("SELECT payment_method || '|' || business_date || '|' || amount FROM bill_payments WHERE id = "
                     "'p2'"),
              "cash|2030-01-03|50.0");
    // None of the inserts and updates above may leave a row in pending_sync.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(SalesArms, RowsOfAnotherBusinessNeverLand) {
    // Written by SQL, since the arms refuse rows of biz-2. Both rows are held here, so a refusal
    // below comes from the check of their owner and not from a missing parent.
    run("INSERT INTO orders (id, business_id, outlet_id, order_number, business_date) VALUES ('o-b', 'biz-2', "
        "'out-b', '1', '2030-01-01')");
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES ('b-b', 'biz-2', "
        "'out-b', 'X-1', '2030-01-01')");
    // The results are values, so the five writes run in order while the array is being built,
    // before the loop looks at the first one.
    struct Case {
        const char* name;
        ArmResult result;
        const char* refusal;
    };
    const Case cases[] = {
        {"bill of biz-2", put_bill(bill({{"business_id", "biz-2"}, {"outlet_id", "out-b"}})),
         "the row belongs to business biz-2, not to this till's business biz-1"},
        {"line of biz-2's order", put_line(line({{"order_id", "o-b"}})), "order_id o-b belongs to another business"},
        {"payment of biz-2's bill",
         put_payment({{"id", "p-x"},
                      {"business_id", "biz-1"},
                      {"bill_id", "b-b"},
                      {"created_at", "2030-01-01"},
                      {"updated_at", "2030-01-01"}}),
         "bill_id b-b belongs to another business"},
        {"order on biz-2's bill", put_order(order({{"bill_id", "b-b"}})), "bill_id b-b belongs to another business"},
        {"order without a text id", put_order(order({{"id", 12}})), "the row has no text \"id\""},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error(), c.refusal) << c.name;
    }
    // Counts biz-1 alone because b-b is still in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bills WHERE business_id = 'biz-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments"), 0);
    // A row of this business under an id held by biz-2 leaves that row alone.
    ASSERT_TRUE(
        put_order(order({{"id", "o-b"}, {"status", "hijacked"}, {"updated_at", "2031-01-01T00:00:00Z"}})).has_value());
    // The stamp of 2031 would win on age, so it is the business that keeps the row out, and the
    // arm reports success for it. "draft" is the table's default, as the insert gave no status.
    EXPECT_EQ(scalar("SELECT business_id || '|' || status FROM orders WHERE id = 'o-b'"), "biz-2|draft");
    // No request was made for any of them.
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SalesArms, MissingOrderIsFetchedFromTheCloud) {
    // The fetch needs a token: the owner's is sent as the bearer value, while a device token ends
    // the attempt before a request, as the last step shows.
    store_token(owner_cloud_token());
    cloud_.on("GET", "/api/v1/orders/o-new", [](const test::FakeRequest&) {
        return test::FakeResponse::json(200, order({{"id", "o-new"}, {"order_number", "41"}}));
    });
    cloud_.on("GET", "/api/v1/orders/o-gone",
              [](const test::FakeRequest&) { return test::FakeResponse::text(404, "not found"); });
    cloud_.on("GET", "/api/v1/orders/o-err",
              [](const test::FakeRequest&) { return test::FakeResponse::text(500, "boom"); });
    cloud_.on("GET", "/api/v1/orders/o-billed", [](const test::FakeRequest&) {
        return test::FakeResponse::json(200, order({{"id", "o-billed"}, {"bill_id", "b-none"}}));
    });

    // Opened before the first put_line so that the messages of the fetch and of the skipped line
    // are recorded.
    log::Capture capture;
    ASSERT_TRUE(put_line(line({{"id", "l-new"}, {"order_id", "o-new"}})).has_value());
    // The join finds a row only if both the line and its fetched order were written; 41 can come
    // from the cloud's answer alone.
    EXPECT_EQ(scalar("SELECT o.order_number FROM order_items l JOIN orders o ON o.id = l.order_id WHERE l.id = "
                     "'l-new'"),
              "41");
    auto fetches = cloud_.requests_to("/api/v1/orders/o-new");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].header("Authorization"), "Bearer " + owner_cloud_token());
    EXPECT_FALSE(fetches[0].header("X-Outlet-ID").has_value());
    EXPECT_TRUE(capture.contains("order_item l-new — parent order o-new missing locally; fetching from cloud"));

    // A 404 counts as success although nothing is stored, so the log is where the loss of the line
    // can be seen.
    ASSERT_TRUE(put_line(line({{"id", "l-gone"}, {"order_id", "o-gone"}})).has_value());
    EXPECT_TRUE(capture.contains("order_item l-gone skipped — parent order o-gone not found on cloud either"));
    // Only the cloud's "no such order" lets a line go; an order it could not
    // give fails the line, which the pull then keeps as a dead letter.
    auto failed = put_line(line({{"id", "l-err"}, {"order_id", "o-err"}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "could not fetch its order o-err from the cloud: Cloud returned 500 Internal Server Error for order "
              "o-err");
    // Neither line is stored, yet only the 500 gave an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id IN ('l-gone', 'l-err')"), 0);

    // The fetched order names a bill not held here: neither is written.
    auto billed = put_line(line({{"id", "l-billed"}, {"order_id", "o-billed"}}));
    ASSERT_FALSE(billed.has_value());
    // The constraint that fails is the order's link to b-none, not the line's to its order; the
    // failure takes the line with it.
    EXPECT_THAT(billed.error(), HasSubstr("FOREIGN KEY constraint failed"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE id = 'o-billed'"), 0);

    // An order that gives a key twice is no order: the line fails, and
    // neither is written.
    cloud_.on("GET", "/api/v1/orders/o-twice", [](const test::FakeRequest&) {
        // Spliced as text because a json object cannot hold a key twice. substr(1) drops the
        // opening brace of the dumped order, which gives {"order_number":"1","business_id": and so
        // on, with the order's own "order_number":"7" later in the same object.
        return test::FakeResponse::text(200, R"({"order_number":"1",)" + order({{"id", "o-twice"}}).dump().substr(1),
                                        "application/json");
    });
    auto twice = put_line(line({{"id", "l-twice"}, {"order_id", "o-twice"}}));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), "could not fetch its order o-twice from the cloud: duplicate field `order_number`");
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE id = 'o-twice'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM order_items WHERE id = 'l-twice'"), 0);

    // An order id that needs escaping stays one path segment.
    cloud_.clear_requests();
    ASSERT_TRUE(put_line(line({{"id", "l-odd"}, {"order_id", "a/b?c d"}})).has_value());
    ASSERT_EQ(cloud_.requests().size(), 1u);
    // The slash becomes %2F, the question mark %3F and the space %20. Left as they are, the slash
    // would begin another segment and the question mark a query.
    EXPECT_EQ(cloud_.requests()[0].target, "/api/v1/orders/a%2Fb%3Fc%20d");

    // With a device token no request is made.
    store_token(device_cloud_token());
    cloud_.clear_requests();
    // Uses a new id because o-new is held since the first step and would need no fetch, whatever
    // the token.
    auto refused = put_line(line({{"id", "l-dev"}, {"order_id", "o-new2"}}));
    EXPECT_TRUE(cloud_.requests().empty());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "could not fetch its order o-new2 from the cloud: fetching a single order is not available to a "
              "device token");
}

// A pulled sale counts in the reports' sales per item and day as it lands,
// follows a newer copy of its line, and leaves when its bill comes back
// unpaid; the day rows always equal a fresh sum of the lines.
TEST_F(SalesArms, PulledSalesFollowInTheReportsDayRows) {
    // The state under test has one group at a time, so the order in which group_concat joins rows
    // does not matter.
    const std::string kept =
        "SELECT group_concat(business_id || '|' || outlet_id || '|' || business_date || '|' || item_id || '|' ||"
        " item_name || '|' || quantity_micros || '|' || total_micros || '|' || line_count, ';')"
        " FROM report_item_days";
    // Amounts are rounded to whole millionths before they are added, which keeps the sum exact:
    // 0.1 and 0.2 give 100000 + 200000 = 300000, where adding the doubles would not give exactly
    // 0.3.
    const std::string summed =
        "SELECT group_concat(r, ';') FROM (SELECT oi.business_id || '|' || b.outlet_id || '|' || b.business_date"
        " || '|' || oi.item_id || '|' || oi.item_name || '|' || SUM(CAST(ROUND(oi.quantity * 1000000) AS INTEGER))"
        " || '|' || SUM(CAST(ROUND(oi.item_total * 1000000) AS INTEGER)) || '|' || COUNT(*) AS r"
        " FROM bills b JOIN orders o ON o.bill_id = b.id JOIN order_items oi ON oi.order_id = o.id"
        " WHERE b.status = 'paid' AND b.deleted_at IS NULL"
        " GROUP BY oi.business_id, b.outlet_id, b.business_date, oi.item_id, oi.item_name)";
    ASSERT_TRUE(put_bill(bill({{"status", "paid"}})).has_value());
    ASSERT_TRUE(put_order(order({{"bill_id", "b1"}})).has_value());
    ASSERT_TRUE(put_line(line({{"item_id", "it-1"}, {"quantity", 2}, {"item_total", 0.1}})).has_value());
    ASSERT_TRUE(put_line(line({{"id", "l2"}, {"item_id", "it-1"}, {"quantity", 1}, {"item_total", 0.2}})).has_value());
    // Quantities 2 + 1 make 3000000 millionths, totals 0.1 + 0.2 make 300000, from two lines.
    EXPECT_EQ(scalar(kept), "biz-1|out-1|2030-01-01|it-1|Tea|3000000|300000|2");
    EXPECT_EQ(scalar(kept), scalar(summed));

    ASSERT_TRUE(
        put_line(
            line({{"item_id", "it-1"}, {"quantity", 5}, {"item_total", 0.5}, {"updated_at", "2030-01-01T11:00:00Z"}}))
            .has_value());
    // The newer copy of l1 must take its old share out before adding the new one: 5 + 1 = 6 and
    // 0.5 + 0.2 = 0.7, still two lines. Adding alone would give quantity 8.
    EXPECT_EQ(scalar(kept), "biz-1|out-1|2030-01-01|it-1|Tea|6000000|700000|2");
    EXPECT_EQ(scalar(kept), scalar(summed));

    // Only the bill is sent again; its order and lines are untouched, so the day row has to go
    // because of the bill's change of status. It is removed, not left with zeros.
    ASSERT_TRUE(put_bill(bill({{"status", "unpaid"}, {"updated_at", "2030-01-01T12:00:00Z"}})).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM report_item_days"), 0);
}

}  // namespace
}  // namespace plivon::pull_test
