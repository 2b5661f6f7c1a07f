// Kitchen rounds from several tills that reach the writer together share one
// commit: each is answered after it, a round that fails takes back only its
// own lines and outbox rows, and what a till reads back after its answer is
// committed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/transaction.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/wait.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

class OrderBatches : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlet({});
    }
    static json line(const std::string& name, double qty, double price) {
        return {{"item_name", name}, {"quantity", qty}, {"unit_price", price}};
    }
    std::int64_t outbox_of_order(const std::string& id) {
        return count("SELECT COUNT(*) FROM pending_sync WHERE entity_id = '" + id +
                     "' OR entity_id IN (SELECT id FROM order_items WHERE order_id = '" + id + "')");
    }
};

TEST_F(OrderBatches, RoundsQueuedTogetherCommitTogetherAndAFailingOneTakesBackOnlyItself) {
    constexpr int kTills = 4;
    constexpr int kFailing = 2;
    std::vector<std::string> orders;
    std::vector<double> totals_before;
    orders.reserve(kTills);
    totals_before.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        auto r = post("/orders", json{{"items", json::array({line("Tea", 1, 10)})}}.dump());
        ASSERT_EQ(r.status, 201u) << r.body;
        const json order = json::parse(r.body);
        orders.push_back(order["id"]);
        totals_before.push_back(order.value("total_amount", -1.0));
    }
    run("CREATE TRIGGER refuse_boom BEFORE INSERT ON order_items WHEN NEW.item_name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    std::vector<std::int64_t> outbox_before;
    outbox_before.reserve(kTills);
    outbox_before.reserve(orders.size());
    for (const auto& id : orders) outbox_before.push_back(outbox_of_order(id));

    // The test holds the writer, so the tills' rounds queue behind it and run
    // in the batch its commit opens to them.
    auto held = db::begin_immediate(server_->pool());
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->conn().execute("INSERT INTO app_settings (key, value) VALUES ('held', '1')"));

    const std::string token = owner_token();
    std::vector<test::HttpResponse> replies(kTills);
    std::atomic<int> answered{0};
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int i = 0; i < kTills; ++i) {
        tills.emplace_back([&, i] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            const json round = {
                {"items", json::array({line(i == kFailing ? "boom" : "Samosa", 2, 25), line("Lime Soda", 1, 60)})}};
            replies[i] = client.post_json("/api/v1/orders/" + orders[i] + "/items", round.dump());
            ++answered;
        });
    }
    ASSERT_TRUE(test::wait_until([&] { return server_->pool().writer().queued() == kTills; }))
        << server_->pool().writer().queued();
    // Nothing of theirs is answered while the batch is not committed.
    EXPECT_EQ(answered.load(), 0);
    ASSERT_TRUE(held->commit());
    for (auto& t : tills) t.join();

    for (int i = 0; i < kTills; ++i) {
        SCOPED_TRACE(i);
        const std::string& id = orders[i];
        const std::int64_t lines = count("SELECT COUNT(*) FROM order_items WHERE order_id = '" + id + "'");
        if (i == kFailing) {
            EXPECT_EQ(replies[i].status, 500u) << replies[i].body;
            EXPECT_NE(replies[i].body.find("boom refused"), std::string::npos) << replies[i].body;
            EXPECT_EQ(lines, 1);
            EXPECT_EQ(outbox_of_order(id), outbox_before[i]);
            continue;
        }
        ASSERT_EQ(replies[i].status, 200u) << replies[i].body;
        EXPECT_EQ(lines, 3);
        EXPECT_GT(outbox_of_order(id), outbox_before[i]);
        // The reply was read back after the commit: it carries the round.
        const double stored = scalar<double>("SELECT total_amount FROM orders WHERE id = ?", id).value_or(-1);
        const json order = json::parse(replies[i].body, nullptr, false);
        EXPECT_EQ(order.value("total_amount", -2.0), stored) << replies[i].body;
        EXPECT_GT(stored, totals_before[i]);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'held'"), 1);
}

}  // namespace
}  // namespace plivon::staff_test
