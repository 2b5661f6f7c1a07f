#pragma once
// Petty cash: vouchers for money paid into or out of a till's drawer outside
// sales (a cash-out above the outlet's limit waits for approval, and one
// paid from a named drawer must not exceed what that drawer should hold),
// their list and sums, and the business's expense categories, which a
// standalone till keeps itself and a cloud-connected till only mirrors.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/petty_cash/records.hpp"  // IWYU pragma: export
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

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
// A held expense category takes name, account_code, display_order,
// updated_at and deleted_at.
std::expected<outbox::Merged, db::DbError> merge_cloud_expense_category(db::Connection& conn,
                                                                        const CloudExpenseCategory& c);
// The cloud's decision on a voucher: taken while the voucher is pending here;
// one already decided, or not held, is skipped.
std::expected<outbox::Merged, db::DbError> merge_cloud_voucher_decision(db::Connection& conn,
                                                                        const CloudVoucherDecision& d);

}  // namespace plivon::petty_cash
