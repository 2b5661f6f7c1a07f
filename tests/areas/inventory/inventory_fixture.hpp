#pragma once
// The real server on loopback with two businesses, outlets in UTC, a few
// items, tokens for callers of either business, and direct database access
// for arranging and checking rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::inventory_test {

class InventoryFixture : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        pin("2025-03-14T10:00:00Z");
        // Outlets keep UTC so that a business day ends at midnight UTC.
        seed().outlets({{.id = "out-1", .name = "Main", .timezone = "UTC"},
                        {.id = "out-2", .name = "Second", .timezone = "UTC"},
                        {.id = "out-9", .business = "biz-2", .name = "Other", .timezone = "UTC"}});
        item("bread", "Bread", "pcs", true);
        item("cake", "Cake", "pcs", true);
        item("milk", "Milk", "l", false);
        as("owner");  // signed on the pinned day
    }

    void item(const std::string& id, const std::string& name, const std::string& unit, bool daily,
              const std::string& business = "biz-1") {
        run("INSERT INTO items (id, business_id, name, unit, daily_item) VALUES (?, ?, ?, ?, ?)", id, business, name,
            unit, daily ? 1 : 0);
    }
    // A real level (stamped with a time, not the placeholder).
    void level(const std::string& item_id, double quantity, const std::string& outlet = "out-1",
               const std::string& business = "biz-1", const std::string& updated_at = "2025-03-14T08:00:00Z") {
        run("INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, unit, updated_at) "
            "VALUES (?, ?, ?, ?, ?, 'pcs', ?)",
            "lvl-" + outlet + "-" + item_id, business, outlet, item_id, quantity, updated_at);
    }
    double level_of(const std::string& item_id, const std::string& outlet = "out-1") {
        auto q = server_->pool().query_scalar<double>(
            "SELECT current_quantity FROM inventory_levels WHERE outlet_id = ? AND item_id = ?", outlet, item_id);
        EXPECT_TRUE(q.has_value()) << item_id;
        return q ? *q : -9999;
    }

    using ServerFixture::as;
    // Signs the client's requests as this caller, at an outlet (or none).
    void as(const std::string& role, std::vector<std::string> permissions, const std::string& business,
            std::optional<std::string> outlet, const std::string& sub = "") {
        as({.role = role,
            .permissions = std::move(permissions),
            .business = business,
            .outlet = std::move(outlet),
            .sub = sub});
    }

    using ServerFixture::outbox;
    std::int64_t outbox(std::string_view type, std::string_view id) {
        return count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ? AND entity_id = ?", type, id);
    }

    test::HttpResponse patch(const std::string& path, const std::string& body) {
        return http().request("PATCH", "/api/v1" + path, body, {{"Content-Type", "application/json"}});
    }
};

}  // namespace plivon::inventory_test
