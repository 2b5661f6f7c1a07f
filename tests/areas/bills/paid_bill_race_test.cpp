// A bill being paid while a till changes one of its orders: whichever write
// reaches the database first wins, and the loser sees it. A change that comes
// after the payment is refused ("Bill already paid") and leaves the order's
// money as it was paid; one that comes before is paid for.
//
// The test can hold the writer, so that both requests have done whatever
// they do before their write (reads on pooled connections included) and meet
// at the writer in a known order.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bill_fixture.hpp"
#include "db/transaction.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace plivon::bills_test {
namespace {

using nlohmann::json;

using Request = std::function<test::HttpResponse(test::HttpClient&)>;

struct Replies {
    test::HttpResponse pay;
    test::HttpResponse change;
};

// How the two requests meet.
enum class Meeting {
    pay_first,  // both wait at the writer, the payment in front
    together,   // both wait at the writer, in whatever order they came
    free,       // nothing held: they race as they come
};

class PaidBillRace : public BillFixture {
protected:
    struct Ordered {
        std::string id;
        std::vector<std::string> lines;
    };
    // An order of the given lines (name, price), each of quantity 1, made
    // through the orders route.
    Ordered order_of(const std::vector<std::pair<std::string, double>>& lines) {
        json items = json::array();
        for (const auto& [name, price] : lines)
            items.push_back({{"item_name", name}, {"quantity", 1}, {"unit_price", price}});
        auto r = post("/orders", json{{"items", items}}.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        Ordered o;
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object()) return o;
        o.id = j.value("id", "");
        for (const json& line : j.value("items", json::array())) o.lines.push_back(line.value("id", ""));
        return o;
    }
    std::string billed(const std::string& order_id) {
        auto bill = create_bill({order_id});
        EXPECT_EQ(last_.status, 201u) << last_.body;
        return bill.is_object() ? bill.value("id", "") : "";
    }

    // No earlier payment's stock task is still to write: it would take a place
    // in the writer's queue that this round counts on.
    void wait_for_stock_tasks() {
        ASSERT_TRUE(test::wait_until([&] {
            for (const std::string& name : server_->state()->tasks().active())
                if (name.starts_with("stock deduction of bill ")) return false;
            return true;
        }));
    }

    Replies meet(Meeting how, const Request& pay, const Request& change) {
        const std::string token = owner_token();
        Replies replies;
        std::optional<db::ImmediateTransaction> held;
        if (how != Meeting::free) {
            wait_for_stock_tasks();
            auto tx = db::begin_immediate(server_->pool());
            EXPECT_TRUE(tx) << (tx ? "" : tx.error().text());
            if (!tx) return replies;
            held.emplace(std::move(*tx));
        }
        // Sent at the same moment, unless the payment is to be in front.
        const bool at_once = how != Meeting::pay_first;
        std::latch start(2);
        auto till = [&](const Request& request, test::HttpResponse& reply) {
            return std::thread([&] {
                test::HttpClient client(server_->port());
                client.set_bearer(token);
                if (at_once) start.arrive_and_wait();
                reply = request(client);
            });
        };
        std::thread paying = till(pay, replies.pay);
        if (!at_once) {
            EXPECT_TRUE(test::wait_until([&] { return server_->pool().writer().queued() == 1; }));
        }
        std::thread changing = till(change, replies.change);
        if (held) {
            EXPECT_TRUE(test::wait_until([&] { return server_->pool().writer().queued() == 2; }))
                << server_->pool().writer().queued();
            EXPECT_TRUE(held->rollback());
        }
        paying.join();
        changing.join();
        return replies;
    }

    static Request settle(const std::string& bill_id) {
        return [bill_id](test::HttpClient& c) {
            return c.put_json("/api/v1/bills/" + bill_id + "/pay", R"({"payment_method":"card"})");
        };
    }
    static Request discount(const std::string& order_id, double amount) {
        return [order_id, amount](test::HttpClient& c) {
            return c.put_json("/api/v1/orders/" + order_id + "/discount",
                              json{{"discount_type", "fixed"}, {"discount_amount", amount}}.dump());
        };
    }

    // The order's money and lines, and the bill's, as one text.
    std::string money_of(const std::string& order_id, const std::string& bill_id) {
        return scalar(
                   "SELECT json_object('subtotal', o.subtotal, 'discount', o.discount_amount, 'total', o.total_amount, "
                   "'lines', (SELECT group_concat(id || ':' || quantity || ':' || (cancelled_at IS NULL), ',') FROM "
                   "(SELECT * FROM order_items WHERE order_id = o.id ORDER BY id)), 'bill_total', b.total_amount, "
                   "'bill_discount', b.discount_amount) FROM orders o JOIN bills b ON b.id = ? WHERE o.id = ?",
                   bill_id, order_id)
            .value_or("<none>");
    }
};

// Each change that a paid bill refuses, sent while a payment of the bill waits
// at the writer in front of it: it is refused, and nothing of it lands.
TEST_F(PaidBillRace, AChangeQueuedBehindThePaymentIsRefused) {
    struct Case {
        const char* name;
        // Made on the order before it is billed.
        std::function<void(const Ordered&)> before;
        std::function<Request(const Ordered&)> change;
    };
    const auto nothing = [](const Ordered&) {};
    const std::vector<Case> cases = {
        {"a discount", nothing, [](const Ordered& o) { return discount(o.id, 30); }},
        {"a discount taken off",
         [&](const Ordered& o) {
             ASSERT_EQ(put("/orders/" + o.id + "/discount", R"({"discount_type":"fixed","discount_amount":10})").status,
                       200u);
         },
         [](const Ordered& o) {
             return Request([id = o.id](test::HttpClient& c) {
                 return c.request("DELETE", "/api/v1/orders/" + id + "/discount");
             });
         }},
        {"a line cancelled by a cancel ticket", nothing,
         [](const Ordered& o) {
             return Request([o](test::HttpClient& c) {
                 return c.post_json(
                     "/api/v1/orders/" + o.id + "/send-cancel-kot",
                     json{{"changes", json::array({{{"item_id", o.lines[1]}, {"action", "cancel"}}})}}.dump());
             });
         }},
        {"a line reduced by a cancel ticket", nothing,
         [](const Ordered& o) {
             return Request([o](test::HttpClient& c) {
                 return c.post_json(
                     "/api/v1/orders/" + o.id + "/send-cancel-kot",
                     json{
                         {"changes", json::array({{{"item_id", o.lines[1]}, {"action", "reduce"}, {"quantity", 0.5}}})}}
                         .dump());
             });
         }},
        {"a new quantity", nothing,
         [](const Ordered& o) {
             return Request([o](test::HttpClient& c) {
                 return c.put_json("/api/v1/orders/" + o.id + "/items/" + o.lines[0], R"({"quantity":2})");
             });
         }},
        {"a line cancelled", nothing,
         [](const Ordered& o) {
             return Request([o](test::HttpClient& c) {
                 return c.request("DELETE", "/api/v1/orders/" + o.id + "/items/" + o.lines[0]);
             });
         }},
        {"a new round", nothing,
         [](const Ordered& o) {
             return Request([o](test::HttpClient& c) {
                 return c.post_json("/api/v1/orders/" + o.id + "/items",
                                    json{{"items",
                                          json::array({{{"item_name", "More"}, {"quantity", 1}, {"unit_price", 5}}})}}
                                        .dump());
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ordered order = order_of({{"Thali", 60}, {"Lassi", 40}});
        ASSERT_EQ(order.lines.size(), 2u);
        c.before(order);
        const std::string bill = billed(order.id);
        ASSERT_FALSE(bill.empty());
        const std::string paid_for = money_of(order.id, bill);
        const double total = bill_number_value(bill, "total_amount");

        const Replies r = meet(Meeting::pay_first, settle(bill), c.change(order));
        EXPECT_EQ(r.pay.status, 200u) << r.pay.body;
        EXPECT_EQ(r.change.status, 409u) << r.change.body;
        EXPECT_EQ(r.change.body, R"({"error":"Bill already paid"})");
        EXPECT_EQ(money_of(order.id, bill), paid_for);
        EXPECT_EQ(bill_column(bill, "status"), "paid");
        EXPECT_DOUBLE_EQ(bill_number_value(bill, "paid_amount"), total);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments WHERE bill_id = ? AND amount = ?", bill, total), 1);
    }
}

// A payment and a discount of the same bill sent at the same moment, many
// times over: whichever lands first, what was paid is what the bill and its
// order add up to.
TEST_F(PaidBillRace, APaymentAndADiscountAtOnceAlwaysAddUp) {
    constexpr int kRounds = 60;
    int discounted = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Every other round both wait at the writer first, so they meet there
        // after every read they make on the way.
        const Meeting how = round % 2 == 0 ? Meeting::together : Meeting::free;
        const Ordered order = order_of({{"Thali", 100}});
        const std::string bill = billed(order.id);
        ASSERT_FALSE(bill.empty());

        const Replies r = meet(how, settle(bill), discount(order.id, 30));
        ASSERT_EQ(r.pay.status, 200u) << r.pay.body;
        const double total = bill_number_value(bill, "total_amount");
        const double paid = bill_number_value(bill, "paid_amount");
        const double order_total = scalar<double>("SELECT total_amount FROM orders WHERE id = ?", order.id)
                                       .value_or(-1);
        const double order_discount = scalar<double>("SELECT discount_amount FROM orders WHERE id = ?", order.id)
                                          .value_or(-1);
        if (r.change.status == 200u) {
            ++discounted;
            EXPECT_DOUBLE_EQ(order_discount, 30);
            EXPECT_DOUBLE_EQ(total, 70);
        } else {
            ++refused;
            EXPECT_EQ(r.change.status, 409u) << r.change.body;
            EXPECT_EQ(r.change.body, R"({"error":"Bill already paid"})");
            EXPECT_DOUBLE_EQ(order_discount, 0);
            EXPECT_DOUBLE_EQ(total, 100);
        }
        EXPECT_DOUBLE_EQ(order_total, total);
        EXPECT_DOUBLE_EQ(paid, total);
        EXPECT_EQ(count("SELECT COUNT(*) FROM bill_payments WHERE bill_id = ? AND amount = ?", bill, total), 1);
        if (HasFailure()) break;
    }
    // Which way the rounds went, for whoever reads the log.
    std::printf("%d rounds: discount first %d, payment first %d\n", kRounds, discounted, refused);
}

}  // namespace
}  // namespace plivon::bills_test
