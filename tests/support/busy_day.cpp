#include "support/busy_day.hpp"

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "db/transaction.hpp"

namespace plivon::test {
void must_write(const std::expected<std::int64_t, db::DbError>& result) {
    if (!result) throw std::runtime_error(result.error().text());
}

access::Claims bench_owner() {
    access::Claims c;
    c.sub = "st-1";
    c.business_id = "biz-1";
    c.outlet_id = "out-1";
    c.role = "owner";
    return c;
}

void seed_bench_business(db::DbPool& pool) {
    must_write(pool.execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')"));
    must_write(pool.execute(
        "INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-1', 'org-1', 'One', 'cafe')"));
    must_write(
        pool.execute("INSERT INTO outlets (id, business_id, name, timezone) VALUES ('out-1', 'biz-1', 'M', 'UTC')"));
    must_write(pool.execute(
        "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-1', 'biz-1', 'Asha', 'A1')"));
}

void seed_busy_day(db::DbPool& pool, int bills, int daily_items) {
    seed_bench_business(pool);
    auto tx = db::begin_immediate(pool);
    if (!tx) throw std::runtime_error(tx.error().text());
    auto& c = tx->conn();
    for (int i = 0; i < bills; ++i) {
        const std::string bill = fmt::format("bill-{:04}", i);
        const std::string at = fmt::format("2025-03-14T{:02}:{:02}:00.000Z", 8 + (i / 200) % 10, (i / 4) % 60);
        must_write(c.execute(
            "INSERT INTO bills (id, business_id, outlet_id, bill_number, total_amount, paid_amount, total_tax_amount, "
            "discount_amount, status, business_date, created_at, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 100, 100, 5, 1, 'paid', '2025-03-14', ?, ?)",
            bill, bill, at, at));
        must_write(c.execute(
            "INSERT INTO bill_payments (id, business_id, bill_id, amount, payment_method, business_date, created_at, "
            "updated_at) VALUES (?, 'biz-1', ?, 100, 'cash', '2025-03-14', ?, ?)",
            "pay-" + bill, bill, at, at));
    }
    for (int i = 0; i < daily_items; ++i) {
        const std::string item = fmt::format("item-{:03}", i);
        must_write(c.execute("INSERT INTO items (id, business_id, name, daily_item) VALUES (?, 'biz-1', ?, 1)", item,
                             "Item " + item));
        must_write(c.execute(
            "INSERT INTO inventory_levels (id, business_id, outlet_id, item_id, current_quantity, updated_at) "
            "VALUES (?, 'biz-1', 'out-1', ?, 5, '2025-03-14T08:00:00Z')",
            "lvl-" + item, item));
    }
    if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().text());
}

}  // namespace plivon::test
