#pragma once
// Petty cash vouchers and expense categories: the rows, the request bodies
// and queries of their routes, and the replies. Each record's fields are its
// JSON keys, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::petty_cash {

// One row of `petty_cash_transactions` (money paid into ("cash_in") or out
// of ("cash_out") a till's drawer outside sales), in column order, followed
// by the names of who recorded it and who decided it: empty texts when there
// is nobody to name.
struct PettyCashEntry {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string staff_id;
    std::optional<std::string> cash_shift_id;
    std::string transaction_type;
    double amount = 0;
    std::string category;
    std::string description;
    std::optional<std::string> receipt_image_path;
    std::string status;
    std::optional<std::string> approved_by;
    std::optional<std::string> approved_at;
    std::string transaction_date;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> category_id;
    std::optional<std::string> supplier_id;
    std::string staff_name;
    std::string approved_by_name;
};
BOOST_DESCRIBE_STRUCT(PettyCashEntry, (),
                      (id, business_id, outlet_id, staff_id, cash_shift_id, transaction_type, amount, category,
                       description, receipt_image_path, status, approved_by, approved_at, transaction_date, created_at,
                       updated_at, category_id, supplier_id, staff_name, approved_by_name))

// Values of `transaction_type` and `status`.
inline constexpr std::string_view kCashIn = "cash_in";
inline constexpr std::string_view kCashOut = "cash_out";
inline constexpr std::string_view kApproved = "approved";

struct CreatePettyCashRequest {
    std::string outlet_id;
    double amount = 0;
    std::string transaction_type;
    std::string category;
    std::string description;
    std::optional<std::string> receipt_image_path;
    std::optional<std::string> transaction_date;
    std::optional<std::string> cash_shift_id;
    std::optional<std::string> category_id;
    std::optional<std::string> supplier_id;
};
BOOST_DESCRIBE_STRUCT(CreatePettyCashRequest, (),
                      (outlet_id, amount, transaction_type, category, description, receipt_image_path, transaction_date,
                       cash_shift_id, category_id, supplier_id))

// Filters of the voucher list; `from` and `to` bound `transaction_date`
// (inclusive, compared through SQLite's datetime).
struct PettyCashListParams {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> outlet_id;
    std::optional<std::string> status;
    std::optional<std::string> cash_shift_id;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> limit;
};
BOOST_DESCRIBE_STRUCT(PettyCashListParams, (), (from, to, outlet_id, status, cash_shift_id, page, limit))

struct PettyCashSummaryParams {
    std::optional<std::string> outlet_id;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> cash_shift_id;
};
BOOST_DESCRIBE_STRUCT(PettyCashSummaryParams, (), (outlet_id, from, to, cash_shift_id))

// One page of vouchers, newest first, with the number of matches over all
// pages.
struct PettyCashPage {
    std::vector<PettyCashEntry> data;
    std::uint32_t limit = 0;
    std::uint32_t page = 0;
    std::int64_t total = 0;
};

struct PettyCashSummary {
    double opening_cash = 0;
    double cash_in = 0;
    double cash_out = 0;
    double closing_cash = 0;
};
BOOST_DESCRIBE_STRUCT(PettyCashSummary, (), (opening_cash, cash_in, cash_out, closing_cash))

// One row of `expense_categories`: a kind of expense paid from a drawer.
struct ExpenseCategory {
    std::string id;
    std::string business_id;
    std::string name;
    std::optional<std::string> account_code;
    std::int64_t display_order = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
};
BOOST_DESCRIBE_STRUCT(ExpenseCategory, (),
                      (id, business_id, name, account_code, display_order, created_at, updated_at, deleted_at))

struct ExpenseCategoryRequest {
    std::optional<std::string> name;
    std::optional<std::string> account_code;
    std::optional<std::int64_t> display_order;
};
BOOST_DESCRIBE_STRUCT(ExpenseCategoryRequest, (), (name, account_code, display_order))

// An expense category as the cloud sends it, for the pull's newer-wins merge
// (converter in sync/cloud_rows).
struct CloudExpenseCategory {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudExpenseCategory,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::optional<std::string>, account_code)
        (std::int64_t, display_order, 0)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
};

// The cloud's decision on a voucher (converter in sync/cloud_rows): it is
// taken only while the voucher is still pending here, and only by a voucher
// of `business_id` (none: of any business).
struct CloudVoucherDecision {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudVoucherDecision,
        (std::string, status)  // "approved" or "rejected"
        (std::optional<std::string>, id)
        (std::optional<std::string>, approved_at)
        // An approver who is not a staff member here is stored as none.
        (std::optional<std::string>, approved_by)
        (std::optional<std::string>, business_id)
        (std::string, updated_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // As UTC with milliseconds, none when it is no time.
        {.field = "approved_at", .read = common::CloudRead::none},
        {.field = "approved_by", .value_sql = "(SELECT id FROM staff_members WHERE id = :approved_by)"},
        // The time the decision is taken here.
        {.field = "updated_at", .read = common::CloudRead::none},
    };
};

}  // namespace plivon::petty_cash
