#pragma once
// A busy business day for the benchmarks: one business (org-1, biz-1, its
// outlet out-1 in UTC and the staff member st-1 "Asha") whose day
// 2025-03-14 holds paid bills with a cash payment each and daily items in
// stock. The seeders throw std::runtime_error on a database failure.

#include <cstdint>
#include <expected>

#include "access/claims.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::test {

// Throws std::runtime_error with the database's text on a failed write.
void must_write(const std::expected<std::int64_t, db::DbError>& result);

// The claims of st-1 as the business's owner at out-1.
access::Claims bench_owner();

// The organisation, business, outlet and staff member alone.
void seed_bench_business(db::DbPool& pool);

// The business with `bills` paid bills of 100 (tax 5, discount 1), each paid
// 100 in cash between 08:00 and 17:59, and `daily_items` daily items with 5
// in stock at out-1; written in one transaction.
void seed_busy_day(db::DbPool& pool, int bills, int daily_items);

}  // namespace plivon::test
