/*
 * Gives each label test a server whose database already holds three outlets across two businesses,
 * plus insert helpers for what the test itself needs. The helpers write rows straight into the
 * tables, so a test can store values that the label routes must then refuse. SetUp runs the base
 * fixture's setup first, and a derived fixture must call this one before it adds printers or
 * items.
 */
#pragma once
// The real server with biz-1 (outlets out-1 and out-2) and biz-2, label
// printers on loopback, items and the business's stored label presets.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/loopback_printer.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::labels_test {

using test::LoopbackPrinter;

class LabelServer : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1", .name = "MG Road"},
                        {.id = "out-2", .name = "Airport"},
                        {.id = "out-9", .business = "biz-2", .name = "Elsewhere"}});
    }

    // A printer row; a TSPL printer at 203 dpi unless told otherwise.
    void printer(const std::string& id, const std::string& address, const std::string& language = "tspl",
                 std::int64_t dpi = 203, const std::string& business = "biz-1",
                 const std::optional<std::string>& outlet = std::string("out-1"),
                 const std::string& name = "Shelf Printer") {
        // The outlet argument counts for biz-1 alone; a biz-2 row gets out-9, so changing just the
        // business still gives a matching outlet.
        run("INSERT INTO outlet_printers (id, business_id, outlet_id, name, connection_type, address, label_language, "
            "dpi) VALUES (?, ?, ?, ?, 'network', ?, ?, ?)",
            id, business, business == "biz-1" ? outlet : std::optional<std::string>("out-9"), name, address, language,
            dpi);
    }
    void item(const std::string& id, const std::string& name, const std::optional<std::string>& barcode, double price,
              const std::optional<double>& mrp = std::nullopt, const std::string& business = "biz-1") {
        run("INSERT INTO items (id, business_id, name, barcode, base_price, mrp) VALUES (?, ?, ?, ?, ?, ?)", id,
            business, name, barcode, price, mrp);
    }
    void presets(const std::optional<std::string>& value, const std::string& business = "biz-1") {
        // The row id is built from the business, so a second call replaces the stored array. A
        // nullopt stores SQL NULL, not a missing row.
        run("INSERT OR REPLACE INTO settings (id, business_id, key, value) VALUES (?, ?, 'barcode_presets', ?)",
            "set-" + business, business, value);
    }

    // parse throws on a body that is not JSON, which fails the test.
    static nlohmann::json body(const test::HttpResponse& r) { return nlohmann::json::parse(r.body); }
};

}  // namespace plivon::labels_test
