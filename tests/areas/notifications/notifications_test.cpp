// The stock alerts: the evaluator's pass on a pinned clock, and the list,
// read and dismiss routes through the real server.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/notifications/service.hpp"
#include "db/pool.hpp"
#include "runtime/live_events.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::notifications_test {
namespace {

using nlohmann::json;

// Drives the stock evaluator in-process on a pinned clock and checks what it leaves in the table,
// on the live event channel and in the HTTP replies. A test sets a stock level, runs a pass, then
// moves the clock one period on, because a second pass within the same period is not claimed. The
// first test follows one item from low to out of stock to restocked. The second holds rows of two
// businesses and switches the signed-in user to see which rows can be listed, read or dismissed.
class Notifications : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pin("2025-03-14T10:00:00Z");
        seed().outlets({{.id = "out-1"}, {.id = "out-9", .business = "biz-2", .name = "Other"}});
        run("INSERT INTO items (id, business_id, name, unit) VALUES ('milk', 'biz-1', 'Milk', 'l')");
        run("INSERT INTO items (id, business_id, name) VALUES ('tea', 'biz-2', 'Tea')");
        as("owner");  // signed on the pinned day
    }

    // A failed query gives -1, which no real count can equal, so it cannot pass for an empty
    // table. The condition is pasted into the SQL as it stands.
    std::int64_t rows(std::string_view where) {
        auto n = server_->pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM notifications WHERE " +
                                                            std::string(where));
        return n ? *n : -1;
    }
    // The first call for an item inserts the level and a later one changes only the quantity: the
    // minimum and time stamp of the first call stay, whatever is passed. The row id comes from the
    // item alone, so an item is used with one outlet here.
    void set_level(const std::string& item, const std::string& outlet, const std::string& business, double q,
                   std::optional<double> min) {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, min_quantity, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, '2025-03-14T08:00:00Z') ON CONFLICT(business_id, outlet_id, "
            "item_id) DO UPDATE SET current_quantity = excluded.current_quantity",
            "lvl-" + item, business, outlet, item, q, min);
    }
    // A pass that errors is recorded as a failure with its text, and an empty outcome is returned
    // so that the caller's checks still run.
    notifications::PassOutcome pass() {
        auto outcome = notifications::run_evaluation_pass(*server_->state());
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text());
        return outcome ? *outcome : notifications::PassOutcome{};
    }
    void next_period() { server_->clock().advance(notifications::kEvaluationPeriod); }

    using ServerFixture::post;
    // Declaring this overload would hide the fixture's post that takes a body; the
    // using-declaration above keeps both callable.
    test::HttpResponse post(const std::string& path) { return http().post_json("/api/v1" + path, "{}"); }
};

TEST_F(Notifications, LowStockRaisedOnceAndResolvedAfterRestock) {
    set_level("milk", "out-1", "biz-1", 1.5, 2.0);
    // Subscribed before the first pass, so the event that pass sends is there to be read
    // afterwards.
    auto receiver = runtime::LiveEventChannel::subscribe(server_->state()->live_events);

    auto first = pass();
    EXPECT_TRUE(first.claimed);
    EXPECT_EQ(first.raised, 1);
    // Within the same period the pass is not claimed again.
    EXPECT_FALSE(pass().claimed);
    next_period();
    // The new period lets the pass be claimed, but 1.5 is still below 2.0 and the alert is already
    // open, so nothing is raised.
    auto second = pass();
    EXPECT_TRUE(second.claimed);
    EXPECT_EQ(second.raised, 0);
    EXPECT_EQ(rows("type = 'stock.low' AND dedupe_key = 'stock.low:out-1:milk' AND resolved_at IS NULL"), 1);

    auto event = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<runtime::LiveEvent>(event));
    EXPECT_EQ(std::get<runtime::LiveEvent>(event).target, "notifications");
    // Two claimed passes gave one event: the pass that changed nothing announced nothing.
    EXPECT_TRUE(std::holds_alternative<runtime::LiveEventChannel::Empty>(receiver.try_recv()));

    auto listed = get("/notifications").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["severity"], "warning");
    EXPECT_EQ(listed[0]["params"]["quantity"], 1.5);
    EXPECT_EQ(listed[0]["required_perm"], "stock:view");

    // Out of stock replaces the low alert.
    set_level("milk", "out-1", "biz-1", 0, 2.0);
    next_period();
    auto out = pass();
    EXPECT_EQ(out.raised, 1);
    EXPECT_EQ(out.resolved, 1);
    EXPECT_EQ(get("/notifications").json()[0]["type"], "stock.out_of_stock");

    set_level("milk", "out-1", "biz-1", 10, 2.0);
    next_period();
    // At 10 against a minimum of 2 the last open alert is resolved. Both rows, low and out of
    // stock, are kept and listed under resolved.
    EXPECT_EQ(pass().resolved, 1);
    EXPECT_EQ(get("/notifications").json().size(), 0u);
    EXPECT_EQ(get("/notifications?status=resolved").json().size(), 2u);
}

TEST_F(Notifications, ListShowsOnlyTheCallersBusinessRowsItMaySee) {
    set_level("milk", "out-1", "biz-1", 0, 1.0);
    set_level("tea", "out-9", "biz-2", 0, 1.0);
    // Inserted without a required permission, so it can stand beside the stock alert, which asks
    // for stock:view.
    run("INSERT INTO notifications (id, business_id, type, dedupe_key, created_at, updated_at) "
        "VALUES ('open-1', 'biz-1', 'system.info', 'system.info:-:x', '2025-03-14T09:00:00Z', "
        "'2025-03-14T09:00:00Z')");
    pass();
    EXPECT_EQ(get("/notifications").json().size(), 2u);
    EXPECT_EQ(get("/notifications/unread-count").body, R"({"count":2})");

    // Without stock:view only the row that asks for no permission shows.
    as("waiter", {"orders:view"});
    auto seen = get("/notifications").json();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["id"], "open-1");
    // Only the row this caller can see is marked, so the count is 1 and the stock alert stays
    // unread.
    EXPECT_EQ(post("/notifications/read-all").body, R"({"updated":1})");
    auto alert_id = server_->pool().query_scalar<std::string>(
        "SELECT id FROM notifications WHERE type = 'stock.out_of_stock' AND business_id = 'biz-1'");
    ASSERT_TRUE(alert_id.has_value());
    EXPECT_EQ(post("/notifications/" + *alert_id + "/dismiss").status, 404u);

    as("manager", {"stock:view"}, "biz-2");
    auto other = get("/notifications").json();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["business_id"], "biz-2");
    EXPECT_EQ(post("/notifications/" + *alert_id + "/read").status, 404u);  // another business's row

    as("owner");
    auto read = post("/notifications/" + *alert_id + "/read");
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(read.json()["read_by"], "user-owner");
    // The read mark belongs to the row and not to the user: the waiter read open-1 above and the
    // owner has just read the alert, so none is left unread.
    EXPECT_EQ(get("/notifications?status=unread").json().size(), 0u);
    EXPECT_EQ(get("/notifications?status=bogus").status, 400u);
    EXPECT_EQ(get("/notifications?limit=").status, 400u);

    // A dismissed alert stays quiet while its condition holds.
    ASSERT_EQ(post("/notifications/" + *alert_id + "/dismiss").status, 200u);
    server_->clock().advance(notifications::kEvaluationPeriod);
    EXPECT_EQ(pass().raised, 0);
    EXPECT_EQ(get("/notifications").json().size(), 1u);
    // The alert is already dismissed and is not counted again; the one row updated is open-1.
    EXPECT_EQ(post("/notifications/dismiss-all").body, R"({"updated":1})");
}

}  // namespace
}  // namespace plivon::notifications_test
