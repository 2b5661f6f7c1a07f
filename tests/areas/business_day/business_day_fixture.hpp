#pragma once
// The real server on loopback with two businesses, outlets in UTC (and one
// in India's zone), staff rows behind the tokens, and direct database
// access for arranging sessions, bills and drawers and checking rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::business_day_test {

class BusinessDayFixture : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // A request holds one pooled connection at a time: a second borrow
        // on the same thread fails instead of waiting.
        db::set_nested_borrow_check(true);
        pin("2025-03-14T10:00:00Z");
        seed().outlets({{.id = "out-1", .name = "Main", .timezone = "UTC"},
                        {.id = "out-2", .name = "Second", .timezone = "UTC"},
                        {.id = "out-9", .business = "biz-2", .name = "Other", .timezone = "UTC"}});
        for (const char* role : {"owner", "manager", "cashier"}) {
            seed().staff({.id = std::string("user-") + role, .name = std::string("Staff ") + role, .code = role});
        }
        as("owner");
    }

    void TearDown() override {
        db::set_nested_borrow_check(false);
        ServerFixture::TearDown();
    }

    using ServerFixture::as;
    // Signs the client's requests as this caller, at an outlet (or none).
    void as_at(const std::string& role, std::optional<std::string> outlet, std::vector<std::string> permissions = {},
               const std::string& business = "biz-1") {
        as({.role = role, .permissions = std::move(permissions), .business = business, .outlet = std::move(outlet)});
    }

    void session(const std::string& id, const std::string& date, const std::string& status = "open",
                 const std::string& outlet = "out-1", const std::string& opened_at = "",
                 const std::string& business = "biz-1") {
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date, status, opened_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            id, business, outlet, date, status, opened_at.empty() ? date + "T08:00:00.000Z" : opened_at);
    }

    // A bill of the day with its status and amounts.
    void bill(const std::string& id, const std::string& date, const std::string& status, double total, double paid,
              const std::string& outlet = "out-1") {
        run("INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, paid_amount, status, "
            "business_date) VALUES (?, 'biz-1', ?, ?, ?, ?, ?, ?)",
            id, outlet, id, total, paid, status, date);
    }
    void payment(const std::string& bill_id, double amount, const std::string& method, const std::string& date) {
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date) "
            "VALUES (?, 'biz-1', ?, ?, ?, ?)",
            "pay-" + bill_id + "-" + method + "-" + std::to_string(amount), bill_id, amount, method, date);
    }
    void drawer(const std::string& id, const std::string& date, bool locked, const std::string& outlet = "out-1",
                double opening_cash = 0) {
        run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, opened_at, locked_at, "
            "opening_cash, business_date) VALUES (?, 'biz-1', ?, 'user-cashier', ?, ?, ?, ?)",
            id, outlet, date + "T08:00:00.000Z",
            locked ? std::optional<std::string>(date + "T20:00:00.000Z") : std::nullopt, opening_cash, date);
    }

    void setting(const std::string& key, const std::string& value) {
        run("INSERT INTO settings (id, business_id, key, value) VALUES (?, 'biz-1', ?, ?)", "set-" + key, key, value);
    }
    // One value that may be NULL (none then).
    template <class T = std::string, class... A>
    std::optional<T> nullable(std::string_view sql, const A&... args) {
        auto v = server_->pool().query_one<std::optional<T>>(sql, args...);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
        return v && *v ? **v : std::nullopt;
    }

    std::string status_of(const std::string& session_id) {
        return scalar("SELECT status FROM business_sessions WHERE id = ?", session_id).value_or("<none>");
    }
    std::int64_t pending(std::string_view type, std::string_view id) {
        return count("SELECT COUNT(*) FROM pending_sync WHERE entity_type = ? AND entity_id = ?", type, id);
    }
};

}  // namespace plivon::business_day_test
