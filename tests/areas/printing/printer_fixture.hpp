#pragma once
// The real server for the printing tests, with a business, an outlet,
// printers and order rows seeded through the test database, and the
// loopback printers that receive the tickets.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/tokens.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/loopback_printer.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"

namespace plivon::printing_test {

using test::closed_port;
using test::LoopbackPrinter;

// The real server with business biz-1 (outlets out-1 and out-2) and
// business biz-2, a staff member and a signed-in owner.
class PrintingServer : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Every write of the printing routes goes through the writer: one on
        // a pooled reader fails the request (the server turns it off again).
        db::set_reader_write_check(true);
        pin("2025-03-15T08:35:00Z");
        run("UPDATE businesses SET address = 'Biz Street', gstin = 'BIZGSTIN' WHERE id = 'biz-1'");
        seed()
            .outlets({{.id = "out-1", .name = "MG Road", .timezone = "Asia/Kolkata"},
                      {.id = "out-2", .name = "Airport"},
                      {.id = "out-9", .business = "biz-2", .name = "Elsewhere"}})
            .staff({.id = "user-owner", .name = "Asha", .code = "S1"});
    }

    // A printer row; flags as given.
    void printer(const std::string& id, const std::string& address, bool kot, bool receipt,
                 const std::optional<std::string>& outlet = std::string("out-1"), const std::string& business = "biz-1",
                 const std::string& connection = "network", const std::string& paper = "80mm") {
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, paper_size, "
            "is_kot_printer, is_receipt_printer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, business, outlet, "P " + id, connection, address, paper, kot ? 1 : 0, receipt ? 1 : 0);
    }
    void order(const std::string& id, const std::string& outlet = "out-1", const std::string& business = "biz-1",
               const std::optional<std::string>& table = std::nullopt) {
        run("INSERT INTO orders (id, business_id, outlet_id, table_id, order_number, business_date) VALUES (?, ?, ?, "
            "?, ?, '2025-03-15')",
            id, business, outlet, table, "N-" + id);
    }
    void line(const std::string& id, const std::string& order_id, const std::string& name, double qty,
              std::int64_t batch, const std::optional<std::string>& item = std::nullopt, double price = 0) {
        run("INSERT INTO order_items (id, business_id, order_id, item_id, item_name, quantity, unit_price, "
            "item_total, batch_number, created_at) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?, ?, ?)",
            id, order_id, item, name, qty, price, qty * price, batch,
            fmt::format("2025-03-15 08:{:02}:{:02}", line_seq_ / 60, line_seq_ % 60));
        ++line_seq_;
    }
    // An item in a category routed by a printer group.
    void routed_item(const std::string& item, const std::string& group, const std::optional<std::string>& printer_id,
                     const std::optional<std::string>& group_outlet = std::string("out-1")) {
        run("INSERT OR IGNORE INTO printer_groups (id, business_id, outlet_id, name, printer_id, created_at, "
            "updated_at) VALUES (?, 'biz-1', ?, ?, ?, 'x', 'x')",
            group, group_outlet, "G " + group, printer_id);
        run("INSERT INTO categories (id, business_id, name, printer_group_id) VALUES (?, 'biz-1', 'Cat', ?)",
            "cat-" + item, group);
        run("INSERT INTO items (id, business_id, category_id, name) VALUES (?, 'biz-1', ?, ?)", item, "cat-" + item,
            item);
    }

    test::HttpResponse post(const std::string& path, const std::string& body = "") {
        return body.empty() ? http().request("POST", "/api/v1" + path) : http().post_json("/api/v1" + path, body);
    }
    static nlohmann::json body(const test::HttpResponse& r) { return nlohmann::json::parse(r.body); }

    int line_seq_ = 0;
};

}  // namespace plivon::printing_test
