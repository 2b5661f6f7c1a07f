#pragma once
// The stock fixture (two businesses, outlets in UTC, the clock pinned on
// 2025-03-14 10:00 UTC, items bread, cake and milk of biz-1) with suppliers
// written straight into the database and helpers that create, submit and
// read purchase orders through the real routes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "areas/inventory/inventory_fixture.hpp"

namespace plivon::purchasing_test {

using nlohmann::json;
using staff_test::error_of;

class PurchasingFixture : public inventory_test::InventoryFixture {
protected:
    void supplier(const std::string& id, const std::string& business = "biz-1", bool active = true) {
        run("INSERT INTO suppliers (id, business_id, name, active) VALUES (?, ?, ?, ?)", id, business, "Supplier " + id,
            active ? 1 : 0);
    }

    // Creates an order and returns its detail (a failed create fails the test).
    json create(const json& body) {
        auto r = post("/purchase-orders", body.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.status == 201u ? r.json() : json::object();
    }
    // An order at out-1 with the given lines ({item_id or null, name, quantity, cost}).
    json order_of(const json& lines, const std::string& outlet = "out-1") {
        json items = json::array();
        for (const auto& l : lines) {
            json line = {{"item_name", l[1]}, {"unit", "pcs"}, {"quantity_ordered", l[2]}, {"unit_cost", l[3]}};
            if (!l[0].is_null()) line["item_id"] = l[0];
            items.push_back(line);
        }
        return create({{"outlet_id", outlet}, {"items", items}});
    }
    // A submitted order (its lines must all have a cost).
    json submitted(const json& lines, const std::string& outlet = "out-1") {
        json order = order_of(lines, outlet);
        auto r = post("/purchase-orders/" + order["id"].get<std::string>() + "/submit", "{}");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200u ? r.json() : order;
    }
    test::HttpResponse receive(const std::string& id, const json& body) {
        return post("/purchase-orders/" + id + "/receive", body.dump());
    }
    test::HttpResponse pay(const std::string& id, const json& body) {
        return post("/purchase-orders/" + id + "/payments", body.dump());
    }
    json detail(const std::string& id) {
        auto r = get("/purchase-orders/" + id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200u ? r.json() : json::object();
    }

    // Everything a refused write must not have left behind.
    std::int64_t writes() {
        return count(
            "SELECT (SELECT COUNT(*) FROM purchase_orders) + (SELECT COUNT(*) FROM purchase_order_items) + "
            "(SELECT COUNT(*) FROM purchase_order_payments) + (SELECT COUNT(*) FROM po_daily_counters) + "
            "(SELECT COUNT(*) FROM inventory_transactions) + (SELECT COUNT(*) FROM inventory_levels) + "
            "(SELECT COUNT(*) FROM pending_sync)");
    }
    // A fingerprint of every figure a refused write must not change.
    std::string state_of_orders() {
        return scalar<std::string>(
                   "SELECT (SELECT COALESCE(group_concat(id || status || paid_amount || updated_at), '') FROM "
                   "purchase_orders) || '|' || (SELECT COALESCE(group_concat(id || quantity_received), '') FROM "
                   "purchase_order_items) || '|' || (SELECT COUNT(*) FROM purchase_order_payments) || '|' || "
                   "(SELECT COUNT(*) FROM inventory_transactions) || '|' || (SELECT "
                   "COALESCE(group_concat(item_id || current_quantity), '') FROM inventory_levels) || '|' || "
                   "(SELECT COUNT(*) FROM pending_sync) || '|' || (SELECT "
                   "COALESCE(group_concat(business_id || date || counter), '') FROM po_daily_counters)")
            .value_or("?");
    }
};

}  // namespace plivon::purchasing_test
