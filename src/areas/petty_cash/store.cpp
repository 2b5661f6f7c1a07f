#include "areas/petty_cash/store.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/petty_cash/records.hpp"
#include "areas/petty_cash/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::petty_cash::store {
namespace {

// A voucher's columns in table order. A link that is not text (a row the
// schema cannot have kept out) reads as none instead of failing the list.
constexpr std::string_view kVoucherColumns =
    "pct.id, pct.business_id, pct.outlet_id, pct.staff_id, pct.cash_shift_id, pct.transaction_type, pct.amount, "
    "pct.category, pct.description, pct.receipt_image_path, pct.status, pct.approved_by, pct.approved_at, "
    "pct.transaction_date, pct.created_at, pct.updated_at, "
    "CASE WHEN typeof(pct.category_id) = 'text' THEN pct.category_id END AS category_id, "
    "CASE WHEN typeof(pct.supplier_id) = 'text' THEN pct.supplier_id END AS supplier_id";

// The list's rows: vouchers whose recorder is a staff member, with the
// filters that are given (?2 to ?6; none binds NULL and passes every row).
// The date bounds compare whole seconds in UTC, so a bound or a stored date
// that datetime() cannot read matches nothing.
constexpr std::string_view kListWhere =
    "FROM petty_cash_transactions pct JOIN staff_members sm ON sm.id = pct.staff_id "
    "LEFT JOIN staff_members ap ON ap.id = pct.approved_by "
    "WHERE pct.business_id = ?1 AND (?2 IS NULL OR pct.outlet_id = ?2) AND (?3 IS NULL OR pct.status = ?3) "
    "AND (?4 IS NULL OR pct.cash_shift_id = ?4) "
    "AND (?5 IS NULL OR datetime(pct.transaction_date) >= datetime(?5)) "
    "AND (?6 IS NULL OR datetime(pct.transaction_date) <= datetime(?6))";

constexpr std::string_view kCategoryColumns =
    "id, business_id, name, account_code, display_order, created_at, updated_at, deleted_at";

}  // namespace

Result<std::optional<std::string>> outlet_settings(db::Connection& conn, std::string_view outlet_id,
                                                   std::string_view business_id) {
    return conn.query_one<std::string>("SELECT settings FROM outlets WHERE id = ? AND business_id = ?", outlet_id,
                                       business_id);
}

Result<std::optional<CategoryRef>> category_by_id(db::Connection& conn, std::string_view id,
                                                  std::string_view business_id) {
    return conn.query_one<CategoryRef>("SELECT id, name FROM expense_categories WHERE id = ? AND business_id = ?", id,
                                       business_id);
}

Result<std::optional<CategoryRef>> category_by_name(db::Connection& conn, std::string_view business_id,
                                                    std::string_view name) {
    return conn.query_one<CategoryRef>(
        "SELECT id, name FROM expense_categories WHERE business_id = ? AND deleted_at IS NULL "
        "AND lower(name) = lower(trim(?)) ORDER BY display_order LIMIT 1",
        business_id, name);
}

Result<bool> supplier_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM suppliers WHERE id = ? AND business_id = ?)", id,
                                   business_id);
}

Result<void> insert_voucher(db::Connection& conn, const PettyCashEntry& v) {
    auto r = conn.execute(
        "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, cash_shift_id, transaction_type, "
        "amount, category, description, receipt_image_path, status, approved_by, approved_at, transaction_date, "
        "created_at, updated_at, category_id, supplier_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        v.id, v.business_id, v.outlet_id, v.staff_id, v.cash_shift_id, v.transaction_type, v.amount, v.category,
        v.description, v.receipt_image_path, v.status, v.approved_by, v.approved_at, v.transaction_date, v.created_at,
        v.updated_at, v.category_id, v.supplier_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<std::optional<PettyCashEntry>> voucher_entry(db::Connection& conn, std::string_view id) {
    static const std::string sql = fmt::format(
        "SELECT {}, COALESCE(sm.name, '') AS staff_name, COALESCE(ap.name, '') AS approved_by_name "
        "FROM petty_cash_transactions pct LEFT JOIN staff_members sm ON sm.id = pct.staff_id "
        "LEFT JOIN staff_members ap ON ap.id = pct.approved_by WHERE pct.id = ?",
        kVoucherColumns);
    return conn.query_one<PettyCashEntry>(sql, id);
}

Result<std::int64_t> count_vouchers(db::Connection& conn, std::string_view business_id, const PettyCashListParams& f) {
    static const std::string sql = fmt::format("SELECT COUNT(*) {}", kListWhere);
    return conn.query_scalar<std::int64_t>(sql, business_id, f.outlet_id, f.status, f.cash_shift_id, f.from, f.to);
}

Result<std::vector<PettyCashEntry>> page_of_vouchers(db::Connection& conn, std::string_view business_id,
                                                     const PettyCashListParams& f, std::int64_t limit,
                                                     std::int64_t offset) {
    // Newest first by the stored texts themselves (byte order).
    static const std::string sql = fmt::format(
        "SELECT {}, sm.name AS staff_name, COALESCE(ap.name, '') AS approved_by_name {} "
        "ORDER BY pct.transaction_date DESC, pct.created_at DESC LIMIT ?7 OFFSET ?8",
        kVoucherColumns, kListWhere);
    return conn.query_all<PettyCashEntry>(sql, business_id, f.outlet_id, f.status, f.cash_shift_id, f.from, f.to, limit,
                                          offset);
}

Result<VoucherSums> voucher_sums(db::Connection& conn, std::string_view business_id, const PettyCashSummaryParams& f) {
    auto row = conn.query_one<VoucherSums>(
        "SELECT COALESCE(SUM(CASE WHEN transaction_type = 'cash_in' THEN amount ELSE 0.0 END), 0.0) AS cash_in, "
        "COALESCE(SUM(CASE WHEN transaction_type = 'cash_out' THEN amount ELSE 0.0 END), 0.0) AS cash_out "
        "FROM petty_cash_transactions WHERE business_id = ?1 AND status != 'rejected' "
        "AND (?2 IS NULL OR outlet_id = ?2) AND (?3 IS NULL OR cash_shift_id = ?3) "
        "AND (?4 IS NULL OR datetime(transaction_date) >= datetime(?4)) "
        "AND (?5 IS NULL OR datetime(transaction_date) <= datetime(?5))",
        business_id, f.outlet_id, f.cash_shift_id, f.from, f.to);
    if (!row) return std::unexpected(std::move(row.error()));
    return row->value_or(VoucherSums{});
}

Result<std::int64_t> count_categories_ever(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM expense_categories WHERE business_id = ?",
                                           business_id);
}

Result<void> insert_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                             std::string_view name, std::int64_t display_order, std::string_view now) {
    auto r = conn.execute(
        "INSERT INTO expense_categories (id, business_id, name, display_order, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, business_id, name, display_order, now, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<std::vector<ExpenseCategory>> live_categories(db::Connection& conn, std::string_view business_id) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM expense_categories WHERE business_id = ? AND deleted_at IS NULL "
        "ORDER BY display_order, lower(name)",
        kCategoryColumns);
    return conn.query_all<ExpenseCategory>(sql, business_id);
}

Result<std::optional<ExpenseCategory>> category(db::Connection& conn, std::string_view id,
                                                std::string_view business_id) {
    static const std::string sql = fmt::format("SELECT {} FROM expense_categories WHERE id = ? AND business_id = ?",
                                               kCategoryColumns);
    return conn.query_one<ExpenseCategory>(sql, id, business_id);
}

Result<bool> category_name_taken(db::Connection& conn, std::string_view business_id, std::string_view name,
                                 const std::optional<std::string>& excluded_id) {
    auto n = conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM expense_categories WHERE business_id = ?1 AND deleted_at IS NULL "
        "AND lower(name) = lower(?2) AND (?3 IS NULL OR id <> ?3)",
        business_id, name, excluded_id);
    if (!n) return std::unexpected(std::move(n.error()));
    return *n > 0;
}

Result<std::int64_t> next_display_order(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>(
        "SELECT COALESCE(MAX(display_order), 0) + 1 FROM expense_categories WHERE business_id = ? "
        "AND deleted_at IS NULL",
        business_id);
}

Result<std::int64_t> update_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::int64_t>& display_order, std::string_view now) {
    return conn.execute(
        "UPDATE expense_categories SET name = COALESCE(?, name), display_order = COALESCE(?, display_order), "
        "updated_at = ? WHERE id = ? AND business_id = ? AND deleted_at IS NULL",
        name, display_order, now, id, business_id);
}

Result<std::int64_t> delete_category(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     std::string_view now) {
    return conn.execute(
        "UPDATE expense_categories SET deleted_at = ?, updated_at = ? WHERE id = ? AND business_id = ? "
        "AND deleted_at IS NULL",
        now, now, id, business_id);
}

}  // namespace plivon::petty_cash::store

namespace plivon::petty_cash {

std::expected<outbox::Merged, db::DbError> merge_cloud_expense_category(db::Connection& conn,
                                                                        const CloudExpenseCategory& c) {
    static const auto sql = common::newer_upsert<CloudExpenseCategory>(
        {.table = "expense_categories", .tail = common::pulled_row_wins("expense_categories")});
    return common::newer_merged(conn, "expense_categories", c.id, c.business_id, common::upsert_row(conn, sql, c));
}

std::expected<outbox::Merged, db::DbError> merge_cloud_voucher_decision(db::Connection& conn,
                                                                        const CloudVoucherDecision& d) {
    static const auto sql = common::newer_update<CloudVoucherDecision>(
        {.table = "petty_cash_transactions",
         .tail = " WHERE id = :id AND status = 'pending' AND (:business_id IS NULL OR business_id = :business_id)"});
    auto done = common::execute_row(conn, sql, d);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done > 0) return outbox::Merged::of(outbox::Merged::Change::updated);
    // A voucher decided already, or not held here, stays as it is; one of
    // another business refuses the decision.
    if (!d.id || !d.business_id) return outbox::Merged::of(outbox::Merged::Change::skipped);
    auto held = common::held_business(conn, "petty_cash_transactions", *d.id);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held && **held && ***held != *d.business_id) return outbox::Merged::refused("petty_cash_transactions", *d.id);
    return outbox::Merged::of(outbox::Merged::Change::skipped);
}

}  // namespace plivon::petty_cash
