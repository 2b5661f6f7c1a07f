#pragma once
// The SQL of petty cash vouchers and expense categories. Every statement
// keyed by a request value is scoped to the caller's business, and every
// value is bound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/petty_cash/records.hpp"
#include "db/connection.hpp"

namespace plivon::petty_cash::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// ---------------------------------------------------------------------------
// Vouchers

// The outlet's `settings` text; none when the business has no such outlet.
Result<std::optional<std::string>> outlet_settings(db::Connection& conn, std::string_view outlet_id,
                                                   std::string_view business_id);

// A category of the business by id, deleted or not: its id and name.
struct CategoryRef {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(CategoryRef, (), (id, name))
Result<std::optional<CategoryRef>> category_by_id(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id);
// The live category of the business whose name matches in any ASCII letter
// case once the given text is trimmed of spaces; the lowest display order
// wins.
Result<std::optional<CategoryRef>> category_by_name(db::Connection& conn, std::string_view business_id,
                                                    std::string_view name);

Result<bool> supplier_exists(db::Connection& conn, std::string_view id, std::string_view business_id);

// Writes the voucher's 18 columns; the two names are not stored.
Result<void> insert_voucher(db::Connection& conn, const PettyCashEntry& voucher);

// One voucher with its people's names (empty where nobody is found).
Result<std::optional<PettyCashEntry>> voucher_entry(db::Connection& conn, std::string_view id);

// Vouchers of the business whose recorder is a staff member, filtered by
// every given key (an empty text is a filter too).
Result<std::int64_t> count_vouchers(db::Connection& conn, std::string_view business_id,
                                    const PettyCashListParams& filters);
Result<std::vector<PettyCashEntry>> page_of_vouchers(db::Connection& conn, std::string_view business_id,
                                                     const PettyCashListParams& filters, std::int64_t limit,
                                                     std::int64_t offset);

struct VoucherSums {
    double cash_in = 0;
    double cash_out = 0;
};
BOOST_DESCRIBE_STRUCT(VoucherSums, (), (cash_in, cash_out))
// Cash in and cash out of the business's vouchers that are not rejected,
// filtered by every given key.
Result<VoucherSums> voucher_sums(db::Connection& conn, std::string_view business_id,
                                 const PettyCashSummaryParams& filters);

// ---------------------------------------------------------------------------
// Expense categories

// Every category the business ever had, deleted ones included.
Result<std::int64_t> count_categories_ever(db::Connection& conn, std::string_view business_id);
Result<void> insert_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                             std::string_view name, std::int64_t display_order, std::string_view now);
// Live categories by display order, then name in any ASCII letter case.
Result<std::vector<ExpenseCategory>> live_categories(db::Connection& conn, std::string_view business_id);
Result<std::optional<ExpenseCategory>> category(db::Connection& conn, std::string_view id,
                                                std::string_view business_id);
// Whether another live category of the business has the name in any ASCII
// letter case.
Result<bool> category_name_taken(db::Connection& conn, std::string_view business_id, std::string_view name,
                                 const std::optional<std::string>& excluded_id);
// One more than the highest order among the live categories, 1 for none.
Result<std::int64_t> next_display_order(db::Connection& conn, std::string_view business_id);
// Sets what is given on a live category; `updated_at` always.
Result<std::int64_t> update_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::int64_t>& display_order, std::string_view now);
// Marks a live category deleted; how many rows changed.
Result<std::int64_t> delete_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     std::string_view now);

}  // namespace plivon::petty_cash::store
