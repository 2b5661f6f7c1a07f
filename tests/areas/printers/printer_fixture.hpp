#pragma once
// The real server with biz-1 (outlets out-1 and out-2) and biz-2 (out-9),
// printer rows written straight into the database, and loopback printers.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/loopback_printer.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::printers_test {

using test::LoopbackPrinter;

class PrinterServer : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1", .name = "MG Road"},
                        {.id = "out-2", .name = "Airport"},
                        {.id = "out-9", .business = "biz-2", .name = "Elsewhere"}});
    }

    // A printer row of biz-1 (or out-9's business for out-9).
    void printer(const std::string& id, const std::optional<std::string>& outlet,
                 const std::string& address = "10.0.0.9", const std::string& paper = "80mm",
                 const std::string& type = "network") {
        const std::string business = outlet == std::optional<std::string>("out-9") ? "biz-2" : "biz-1";
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, paper_size, "
            "label_language, dpi, drawer_pin, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'tspl', 300, "
            "'pin5', 'c', 'u')",
            id, business, outlet, "P " + id, type, address, paper);
    }

    static nlohmann::ordered_json body(const test::HttpResponse& r) { return nlohmann::ordered_json::parse(r.body); }
};

}  // namespace plivon::printers_test
