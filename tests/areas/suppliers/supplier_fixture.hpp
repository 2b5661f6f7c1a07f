#pragma once
// The drawer fixture (two businesses, outlets in UTC, the clock pinned on
// 2025-03-14 10:00 UTC, items bread, cake and milk, staff Asha and Ravi) with
// builders for suppliers, their item mappings and purchase orders, and Asha
// signed in as a storekeeper whose stored role may see supplier prices.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "areas/cash_shifts/cash_shift_fixture.hpp"
#include "support/http_client.hpp"

namespace plivon::suppliers_test {

using cash_shifts_test::error_of;
using cash_shifts_test::ShiftRow;

class SupplierFixture : public cash_shifts_test::CashShiftFixture {
protected:
    void SetUp() override {
        CashShiftFixture::SetUp();
        role("r-store", "storekeeper",
             R"(["stock:manage","stock:view","suppliers:view_prices","cash_shifts:operate"])");
        role("r-clerk", "clerk", R"(["stock:manage","stock:view"])");
        run("UPDATE staff_members SET role_id = 'r-store' WHERE id = 'st-asha'");
        run("UPDATE staff_members SET role_id = 'r-clerk' WHERE id = 'st-ravi'");
        as_storekeeper();
    }

    // Asha: her role may see prices and operate drawers.
    void as_storekeeper() {
        as("storekeeper", {"stock:manage", "stock:view", "cash_shifts:operate"}, "biz-1", "out-1", "st-asha");
    }
    // Ravi: his role enters stock and sees no supplier prices or totals.
    void as_clerk() { as("clerk", {"stock:manage", "stock:view"}, "biz-1", "out-1", "st-ravi"); }

    void role(const std::string& id, const std::string& slug, const std::optional<std::string>& permissions,
              const std::string& business = "biz-1") {
        seed().role({.id = id, .name = slug, .slug = slug, .business = business, .permissions = permissions});
    }

    void supplier(const std::string& id, const std::string& name = "", bool active = true,
                  const std::string& business = "biz-1") {
        run("INSERT INTO suppliers (id, business_id, name, active) VALUES (?, ?, ?, ?)", id, business,
            name.empty() ? "Supplier " + id : name, active ? 1 : 0);
    }

    // What a supplier charges for an item, at one outlet or (none) every one.
    void mapping(const std::string& item, const std::string& supplier_id, const std::optional<std::string>& outlet,
                 std::optional<double> cost, bool deleted = false, const std::string& business = "biz-1") {
        const std::string id = "map-" + item + "-" + supplier_id + "-" + outlet.value_or("all");
        run("INSERT INTO item_suppliers (id, business_id, item_id, supplier_id, outlet_id, cost_price, created_at, "
            "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00.000Z', "
            "'2025-01-01T00:00:00.000Z', ?)",
            id, business, item, supplier_id, outlet, cost,
            deleted ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt);
    }

    struct Po {
        std::string id;
        std::optional<std::string> supplier;
        double total = 0;
        double paid = 0;
        std::string status = "submitted";
        std::optional<std::string> outlet = std::string("out-1");
        std::string business = "biz-1";
    };
    void purchase_order(const Po& po) {
        run("INSERT INTO purchase_orders (id, business_id, outlet_id, supplier_id, po_number, status, subtotal, "
            "total_amount, paid_amount) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            po.id, po.business, po.outlet, po.supplier, "PO-" + po.id, po.status, po.total, po.total, po.paid);
    }

    test::HttpResponse receipt(const std::string& body) { return post("/inventory/supplier-receipts", body); }
    test::HttpResponse total(const std::string& body) { return post("/inventory/supplier-receipts/total", body); }

    // How many of `tills` tills, each sending the same delivery at once on
    // a connection of its own, got each status.
    std::map<unsigned, int> at_once(int tills, const std::string& token, const std::string& body) {
        std::mutex m;
        std::map<unsigned, int> statuses;
        std::vector<std::thread> threads;
        threads.reserve(tills);
        for (int i = 0; i < tills; ++i) {
            threads.emplace_back([&] {
                test::HttpClient till(server_->port());
                till.set_bearer(token);
                const unsigned status = till.post_json("/api/v1/inventory/supplier-receipts", body).status;
                std::lock_guard lock(m);
                ++statuses[status];
            });
        }
        for (auto& t : threads) t.join();
        return statuses;
    }

    // Everything a delivery writes, as one text: receipts, ledger rows,
    // vouchers, outbox rows and every level.
    std::string footprint() {
        auto text = scalar<std::string>(
            "SELECT (SELECT COUNT(*) FROM supplier_receipts) || '/' || (SELECT COUNT(*) FROM inventory_transactions) "
            "|| '/' || (SELECT COUNT(*) FROM petty_cash_transactions) || '/' || (SELECT COUNT(*) FROM pending_sync) "
            "|| '/' || (SELECT COALESCE(group_concat(item_id || '=' || current_quantity, ','), '') FROM "
            "(SELECT item_id, current_quantity FROM inventory_levels ORDER BY outlet_id, item_id))");
        return text.value_or("?");
    }
};

}  // namespace plivon::suppliers_test
