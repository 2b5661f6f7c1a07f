/*
 * Writes rows straight into the server's database, so a test can arrange an exact state and then
 * call the routes against it. SetUp seeds the outlets and selects one, after which the row
 * builders can be combined freely. Rows are joined by the ids the caller passes: orders and
 * payments point to a bill, lines to an order, add-ons to a line. The counting helpers read the
 * outbox and the audit log to show what a request left behind.
 */
#pragma once
// The real server with biz-1 (outlets out-1 and out-2) and biz-2 (out-b),
// this till working for out-1, and builders for the bills, orders, lines,
// add-ons, payments and sessions that a resend or a bill-date move reads.

#include <optional>
#include <string>

#include "support/staff_fixture.hpp"

namespace plivon::sync_admin_test {

using staff_test::error_of;

// Meant for designated initializers, so a test names only what differs from a live bill of 100 at
// out-1. The initializers must follow the order of the fields here, and a new field needs a
// default to keep the existing calls short.
struct BillRow {
    std::string id;
    std::string business_date = "2024-05-01";
    double total = 100;
    std::string outlet = "out-1";
    std::string business = "biz-1";
    bool deleted = false;
    std::optional<std::string> session = std::nullopt;
    std::optional<std::string> order_ids = std::nullopt;
};

class SyncAdminFixture : public staff_test::ServerFixture {
protected:
    // The base goes first because seed() and run() belong to it. A derived fixture that overrides
    // SetUp has to call this one, or no outlet is selected.
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-2"}, {.id = "out-b", .business = "biz-2"}});
        select_outlet("out-1");
    }

    // Replacing lets a test switch outlets after SetUp. An empty argument keeps the row with an
    // empty value, which differs from deleting the row.
    void select_outlet(const std::string& outlet) {
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', ?)", outlet);
    }

    // The date is stored as given, so a test can pass a timestamp or text that is no date at all.
    // The bill number comes from the id, for example "B-b1" for b1.
    void bill(const BillRow& b) {
        run("INSERT INTO bills (id, business_id, outlet_id, session_id, bill_number, total_amount, order_ids, "
            "business_date, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            b.id, b.business, b.outlet, b.session, "B-" + b.id, b.total, b.order_ids, b.business_date,
            b.deleted ? std::optional<std::string>("2024-05-02 00:00:00") : std::nullopt);
    }
    // Business and outlet are fixed to biz-1 and out-1 whatever the bill says. An order can also
    // stand without a bill, by passing std::nullopt.
    void order(const std::string& id, const std::optional<std::string>& bill_id, bool deleted = false,
               const std::string& date = "2024-05-01", const std::optional<std::string>& session = std::nullopt) {
        run("INSERT INTO orders (id, business_id, outlet_id, bill_id, session_id, order_number, business_date, "
            "deleted_at) VALUES (?, 'biz-1', 'out-1', ?, ?, ?, ?, ?)",
            id, bill_id, session, "N-" + id, date,
            deleted ? std::optional<std::string>("2024-05-02 00:00:00") : std::nullopt);
    }
    // Cancelled and deleted are separate marks, so a line can carry either, both or neither.
    void line(const std::string& id, const std::string& order_id, bool cancelled = false, bool deleted = false) {
        run("INSERT INTO order_items (id, business_id, order_id, item_name, cancelled_at, deleted_at) "
            "VALUES (?, 'biz-1', ?, 'Tea', ?, ?)",
            id, order_id, cancelled ? std::optional<std::string>("2024-05-01 10:00:00") : std::nullopt,
            deleted ? std::optional<std::string>("2024-05-01 10:00:00") : std::nullopt);
    }
    void addon(const std::string& id, const std::string& line_id) {
        run("INSERT INTO order_item_addons (id, business_id, order_item_id, addon_name) VALUES (?, 'biz-1', ?, 'Milk')",
            id, line_id);
    }
    // The amount is fixed at 10 and unrelated to the bill's total. The row names no outlet, which
    // is known only through the bill.
    void payment(const std::string& id, const std::string& bill_id, bool deleted = false,
                 const std::string& date = "2024-05-01", const std::optional<std::string>& session = std::nullopt) {
        run("INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, session_id, "
            "deleted_at) VALUES (?, 'biz-1', ?, 10, 'cash', ?, ?, ?)",
            id, bill_id, date, session, deleted ? std::optional<std::string>("2024-05-02 00:00:00") : std::nullopt);
    }
    void session(const std::string& id, const std::string& date, const std::string& outlet = "out-1") {
        run("INSERT INTO business_sessions (id, business_id, outlet_id, business_date) VALUES (?, 'biz-1', ?, ?)", id,
            outlet, date);
    }
    // The remaining columns are left to the table's defaults; a test that needs attempts or errors
    // inserts its own row.
    void queued(const std::string& type, const std::string& id, const std::string& op = "upsert") {
        run("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES (?, ?, ?)", type, id, op);
    }
    // Counts rows of every type and operation, so an exact match also rules out unexpected ones.
    std::int64_t queue_size() { return count("SELECT COUNT(*) FROM pending_sync"); }
    std::int64_t audit_rows(const std::string& action) {
        return count("SELECT COUNT(*) FROM audit_log WHERE action = ?", action);
    }
};

}  // namespace plivon::sync_admin_test
