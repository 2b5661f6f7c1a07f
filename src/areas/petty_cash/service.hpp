#pragma once
// Petty cash: vouchers for money paid into or out of a till's drawer outside
// sales (a cash-out above the outlet's limit waits for approval, and one
// paid from a named drawer must not exceed what that drawer should hold),
// their list and sums, and the business's expense categories, which a
// standalone till keeps itself and a cloud-connected till only mirrors.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/petty_cash/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::petty_cash {

// ---------------------------------------------------------------------------
// Vouchers

std::expected<PettyCashEntry, common::Error> create_petty_cash_transaction(runtime::AppState& state,
                                                                           const access::Claims& caller,
                                                                           const CreatePettyCashRequest& request);

// A voucher another area pays out with (a supplier paid on delivery), on the
// caller's write transaction: the row and its outbox entry. The caller has
// already checked the drawer it is paid from.
std::expected<void, db::DbError> record_voucher(db::Connection& conn, const PettyCashEntry& voucher);

std::expected<PettyCashPage, common::Error> list_petty_cash(runtime::AppState& state, const access::Claims& caller,
                                                            const PettyCashListParams& params);

std::expected<PettyCashSummary, common::Error> petty_cash_summary(runtime::AppState& state,
                                                                  const access::Claims& caller,
                                                                  const PettyCashSummaryParams& params);

// ---------------------------------------------------------------------------
// Expense categories

// True only for the app mode "local", exactly.
bool is_standalone_mode(const runtime::AppState& state);

// A standalone till gives a business that never had a category the two
// defaults first; the list is the live categories in display order.
std::expected<std::vector<ExpenseCategory>, common::Error> list_expense_categories(runtime::AppState& state,
                                                                                   const access::Claims& caller);
std::expected<ExpenseCategory, common::Error> create_expense_category(runtime::AppState& state,
                                                                      const access::Claims& caller,
                                                                      const ExpenseCategoryRequest& request);
std::expected<ExpenseCategory, common::Error> update_expense_category(runtime::AppState& state,
                                                                      const access::Claims& caller, std::string_view id,
                                                                      const ExpenseCategoryRequest& request);
std::expected<void, common::Error> delete_expense_category(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view id);

// An expense category pulled from the cloud (id, business_id, name,
// account_code, display_order, created_at, updated_at, deleted_at), merged on
// the caller's transaction; an existing row takes name, account_code,
// display_order, updated_at and deleted_at only when the incoming updated_at
// is later.
using PulledExpenseCategory = std::array<db::SqlValue, 8>;
std::expected<outbox::Merged, db::DbError> merge_pulled_expense_category(db::Connection& conn,
                                                                         const PulledExpenseCategory& v);
// Rows pulled from the cloud, merged on the caller's transaction. Nothing is
// recorded in the outbox: a pulled row is never pushed back.
// The cloud's decision on a voucher that is still pending here (status, approver id,
// approval time, update time, voucher id, and the business the voucher must belong to,
// none for any). An approver who is not a staff member here is stored as none.
std::expected<outbox::Merged, db::DbError> apply_pulled_voucher_decision(db::Connection& conn,
                                                                         std::span<const db::SqlValue> values);

}  // namespace plivon::petty_cash
