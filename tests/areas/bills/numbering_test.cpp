// Invoice numbers, against the real server's database: each case lays down
// an outlet of its own (prefix, year mode, settings), the bills already in
// its series and this device's counter prefix, then mints the next number
// inside a write transaction as bill creation does.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "areas/bills/service.hpp"
#include "bill_fixture.hpp"
#include "db/transaction.hpp"

namespace plivon::bills_test {
namespace {

struct NumberCase {
    const char* name;
    std::optional<std::string> prefix;  // bill_number_prefix; none: NULL
    std::optional<std::string> till;    // local_counter_prefix; none: unbound
    std::optional<std::string> year_mode;
    std::optional<std::string> settings;
    std::string business_date;
    std::vector<std::string> earlier;  // numbers already in the outlet's bills
    std::string expected;
};

class Numbering : public BillFixture {
protected:
    std::string mint(const NumberCase& c, const std::string& outlet) {
        run("INSERT INTO outlets (id, business_id, name, timezone, bill_number_prefix, bill_year_mode, settings) "
            "VALUES (?, 'biz-1', 'N', 'UTC', ?, ?, COALESCE(?, '{}'))",
            outlet, c.prefix, c.year_mode, c.settings);
        int n = 0;
        for (const std::string& number : c.earlier) {
            run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
                "VALUES (?, 'biz-1', ?, ?, '2025-01-01')",
                outlet + "-b" + std::to_string(n++), outlet, number);
        }
        run("DELETE FROM app_settings WHERE key = 'local_counter_prefix'");
        if (c.till) run("INSERT INTO app_settings (key, value) VALUES ('local_counter_prefix', ?)", *c.till);
        auto tx = db::begin_immediate(server_->pool());
        EXPECT_TRUE(tx.has_value());
        if (!tx) return "<no transaction>";
        auto number = bills::mint_bill_number(tx->conn(), "biz-1", outlet, c.business_date, server_->clock().now());
        EXPECT_TRUE(number.has_value());
        return number ? *number : "<" + number.error().text() + ">";
    }
};

TEST_F(Numbering, EveryRuleOfTheSeries) {
    const std::string inv = "INV";
    const NumberCase cases[] = {
        // February belongs to the financial year that began the April before.
        {"fy february", inv, {}, {}, {}, "2025-02-10", {}, "INV2400000000001"},
        {"fy april", inv, {}, {}, {}, "2025-04-01", {}, "INV2500000000001"},
        {"calendar february", inv, {}, "calendar", {}, "2025-02-10", {}, "INV2500000000001"},
        {"mode other text", inv, {}, "Calendar", {}, "2025-02-10", {}, "INV2400000000001"},
        {"null prefix is B", {}, {}, {}, {}, "2025-04-10", {}, "B250000000000001"},
        {"empty prefix stays empty", "", {}, {}, {}, "2025-04-10", {}, "2500000000000001"},
        {"till prefix", inv, "T7", {}, {}, "2025-04-10", {}, "INVT7-2500000001"},
        {"till prefix with its dash", inv, "T7-", {}, {}, "2025-04-10", {}, "INVT7-2500000001"},
        {"till prefix trimmed", inv, " T7 ", {}, {}, "2025-04-10", {}, "INVT7-2500000001"},
        {"blank till prefix ignored", inv, "   ", {}, {}, "2025-04-10", {}, "INV2500000000001"},
        {"start number", inv, {}, {}, R"({"bill_start_number":1000})", "2025-04-10", {}, "INV2500000001000"},
        {"start below the last",
         inv,
         {},
         {},
         R"({"bill_start_number":1000})",
         "2025-04-10",
         {"INV2500000001234"},
         "INV2500000001235"},
        {"start above the last",
         inv,
         {},
         {},
         R"({"bill_start_number":5000})",
         "2025-04-10",
         {"INV2500000001234"},
         "INV2500000005000"},
        {"start 0", inv, {}, {}, R"({"bill_start_number":0})", "2025-04-10", {}, "INV2500000000001"},
        {"start negative", inv, {}, {}, R"({"bill_start_number":-7})", "2025-04-10", {}, "INV2500000000001"},
        {"start 1.5", inv, {}, {}, R"({"bill_start_number":1.5})", "2025-04-10", {}, "INV2500000000001"},
        {"start 1000.0", inv, {}, {}, R"({"bill_start_number":1000.0})", "2025-04-10", {}, "INV2500000000001"},
        {"start as text", inv, {}, {}, R"({"bill_start_number":"1000"})", "2025-04-10", {}, "INV2500000000001"},
        {"start beyond 64 bits",
         inv,
         {},
         {},
         R"({"bill_start_number":18446744073709551615})",
         "2025-04-10",
         {},
         "INV2500000000001"},
        {"settings not JSON", inv, {}, {}, "{", "2025-04-10", {}, "INV2500000000001"},
        {"next after the highest",
         inv,
         {},
         {},
         {},
         "2025-04-10",
         {"INV2500000000007", "INV2500000000012"},
         "INV2500000000013"},
        {"long prefix grows past the width",
         "ABCDEFGHIJKLMN",
         {},
         {},
         {},
         "2025-04-10",
         {"ABCDEFGHIJKLMN258", "ABCDEFGHIJKLMN259", "ABCDEFGHIJKLMN2510"},
         "ABCDEFGHIJKLMN2511"},
        {"long prefix from 9 to 10",
         "ABCDEFGHIJKLMN",
         {},
         {},
         {},
         "2025-04-10",
         {"ABCDEFGHIJKLMN258", "ABCDEFGHIJKLMN259"},
         "ABCDEFGHIJKLMN2510"},
        {"tail not numeric", inv, {}, {}, {}, "2025-04-10", {"INV25-A"}, "INV2500000000001"},
        {"a new year starts again",
         inv,
         {},
         {},
         R"({"bill_start_number":100})",
         "2025-04-01",
         {"INV2400000000777"},
         "INV2500000000100"},
        {"other prefixes ignored",
         inv,
         {},
         {},
         {},
         "2025-04-10",
         {"INX2500000000050", "IN2500000000060"},
         "INV2500000000001"},
        // A date with a time does not parse: today (2025-03-14) counts.
        {"date with a time", inv, {}, {}, {}, "2025-06-01T10:00:00", {}, "INV2400000000001"},
    };
    int n = 0;
    for (const NumberCase& c : cases) {
        EXPECT_EQ(mint(c, "num-" + std::to_string(n++)), c.expected) << c.name;
    }
}

TEST_F(Numbering, OtherOutletsDoNotCount) {
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
        "VALUES ('x', 'biz-1', 'out-2', 'INV2500000000040', '2025-04-10')");
    EXPECT_EQ(mint({"other outlet", "INV", {}, {}, {}, "2025-04-10", {}, ""}, "num-a"), "INV2500000000001");
}

TEST(DocumentNumbers, SharedRule) {
    EXPECT_EQ(bills::document_number_year("india_fy", 2009, 4), "09");
    EXPECT_EQ(bills::document_number_year("india_fy", 2000, 3), "99");
    EXPECT_EQ(bills::document_number_year("", 2025, 1), "24");
    EXPECT_EQ(bills::document_number_year("calendar", 2025, 1), "25");
    EXPECT_EQ(bills::next_document_number("CN", "25", std::nullopt, 0), "CN25000000000001");
    EXPECT_EQ(bills::next_document_number("CN", "25", std::string("CN25+0000000041"), 0), "CN25000000000042");
    EXPECT_EQ(bills::next_document_number("CN", "25", std::string("CN25 41"), 0), "CN25000000000001");
    EXPECT_EQ(bills::next_document_number("CN", "25", std::string("CN25-5"), 3), "CN25000000000003");
    // An overflowing tail counts as no number.
    EXPECT_EQ(bills::next_document_number("CN", "25", std::string("CN2599999999999999999999"), 0), "CN25000000000001");
}

}  // namespace
}  // namespace plivon::bills_test
