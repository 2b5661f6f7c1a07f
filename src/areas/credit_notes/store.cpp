/*
 * Runs the credit note SQL on whatever connection it is handed and passes a database error back as
 * the unexpected value. It opens no transaction itself, so a series of writes is all-or-nothing
 * only if the caller has one open. An issue reads the numbering, the sold line and the quantity
 * already returned, then writes the note and its lines. The stock restore and the journal read
 * those rows or their ids afterwards, so they come after the inserts.
 */
#include "areas/credit_notes/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/credit_notes/records.hpp"
#include "base/ids.hpp"
#include "db/connection.hpp"

namespace plivon::credit_notes::store {
namespace {

// A number column as REAL, `fallback` when it holds anything but a number.
std::string number_or(std::string_view column, std::string_view fallback) {
    // typeof looks at the stored type, so the text '12' gives the fallback and not 12, as does
    // NULL. Both arguments are pasted in as SQL, so they must be fixed text from this file, never
    // a request value.
    return fmt::format("CASE WHEN typeof({0}) IN ('integer', 'real') THEN CAST({0} AS REAL) ELSE {1} END", column,
                       fallback);
}

// A text column, `fallback` when it holds anything but text.
std::string text_or(std::string_view column, std::string_view fallback) {
    // The fallback is an SQL expression: a literal brings its own quotes, as in "'pcs'", while
    // "NULL" leaves the field absent.
    return fmt::format("CASE WHEN typeof({0}) = 'text' THEN {0} ELSE {1} END", column, fallback);
}

// The ten slots are filled by position, so the argument list must follow the order of the aliases,
// which are the field names of SoldLine. Fields that are plain strings or doubles there get a
// fallback other than NULL. The placeholders take the order item, the business and the bill, in
// that order.
std::string sold_line_sql() {
    return fmt::format(
        "SELECT {} AS item_id, {} AS variant_id, {} AS item_name, {} AS variant_name, {} AS quantity, "
        "{} AS unit_price, {} AS tax_rate, {} AS hsn_code, {} AS unit, {} AS unit_mrp, "
        "CASE WHEN typeof(oi.tax_inclusive) = 'integer' AND oi.tax_inclusive <> 0 THEN 1 ELSE 0 END AS tax_inclusive "
        "FROM order_items oi JOIN orders o ON o.id = oi.order_id "
        "WHERE oi.id = ? AND oi.business_id = ? AND o.bill_id = ? AND o.business_id = oi.business_id "
        "AND oi.cancelled_at IS NULL AND oi.deleted_at IS NULL AND o.deleted_at IS NULL",
        text_or("oi.item_id", "NULL"), text_or("oi.variant_id", "NULL"), text_or("oi.item_name", "''"),
        text_or("oi.variant_name", "NULL"), number_or("oi.quantity", "0.0"), number_or("oi.unit_price", "0.0"),
        number_or("oi.tax_rate", "0.0"), text_or("oi.hsn_code", "NULL"), text_or("oi.unit", "'pcs'"),
        number_or("oi.unit_mrp", "NULL"));
}

// Calls `run` with the values of the optionals that are present, in order:
// the statement carries one placeholder for each of them only.
template <class Run, class... Bound>
auto with_present(Run&& run, std::tuple<Bound...> bound) {
    // No optionals are left, so the collected values are spread out as separate arguments; an
    // empty tuple calls `run` with none.
    return std::apply(run, bound);
}
// Takes one optional off the list per call. With the first absent and the other two present, `run`
// gets two arguments, the second and the third. Every combination is compiled, so `run` must
// return the same type for any number of arguments.
template <class Run, class... Bound, class T, class... Rest>
auto with_present(Run&& run, std::tuple<Bound...> bound, const std::optional<T>& next, const Rest&... rest) {
    // The tuple keeps a reference to the value, not a copy. That holds because `run` is called
    // before this returns, while the caller's optionals are still alive.
    if (next) return with_present(run, std::tuple_cat(bound, std::tuple<const T&>(*next)), rest...);
    return with_present(run, bound, rest...);
}

}  // namespace

// An empty result means there is no such outlet. A row that is found may still lack its prefix or
// settings, but the year mode is always filled.
Result<std::optional<OutletNumbering>> outlet_numbering(db::Connection& conn, std::string_view outlet_id) {
    return conn.query_one<OutletNumbering>(
        "SELECT credit_note_prefix, settings, COALESCE(bill_year_mode, 'india_fy') as bill_year_mode FROM outlets "
        "WHERE id = ?",
        outlet_id);
}

// Length is sorted before text because numbers grow: "CN-100" must beat "CN-99", which plain text
// order would put first. Comparing with substr instead of LIKE keeps a % or _ in the head literal.
// An empty head matches every number of the business.
Result<std::optional<std::string>> last_credit_note_number(db::Connection& conn, std::string_view business_id,
                                                           std::string_view head) {
    // substr counts characters, so the head's length is bound as SQLite
    // measures it.
    return conn.query_one<std::string>(
        "SELECT credit_note_number FROM credit_notes WHERE business_id = ? "
        "AND substr(credit_note_number, 1, length(?)) = ? "
        "ORDER BY LENGTH(credit_note_number) DESC, credit_note_number DESC LIMIT 1",
        business_id, head, head);
}

Result<std::optional<SoldLine>> sold_line(db::Connection& conn, std::string_view order_item_id,
                                          std::string_view bill_id, std::string_view business_id) {
    // Built once, on the first call, and shared afterwards; it holds placeholders only, so it fits
    // every request.
    static const std::string sql = sold_line_sql();
    // The binding order follows the placeholders, not this function's parameters: the business
    // goes before the bill.
    return conn.query_one<SoldLine>(sql, order_item_id, business_id, bill_id);
}

// Counts by name and variant, not by order line, so two order lines of the same dish on one bill
// both see the same returned total. With nothing returned yet the sum is 0.0, not NULL.
Result<double> returned_quantity(db::Connection& conn, std::string_view bill_id, std::string_view item_name,
                                 const std::optional<std::string>& variant_id) {
    constexpr std::string_view kHead =
        "SELECT COALESCE(SUM(quantity), 0.0) FROM credit_note_items WHERE credit_note_id IN "
        "(SELECT id FROM credit_notes WHERE bill_id = ?) AND item_name = ? AND ";
    if (variant_id) {
        return conn.query_scalar<double>(std::string(kHead) + "variant_id = ?", bill_id, item_name, *variant_id);
    }
    // In SQL `variant_id = NULL` is never true, so an item without a variant needs its own test;
    // otherwise its earlier returns would add up to 0.
    return conn.query_scalar<double>(std::string(kHead) + "variant_id IS NULL", bill_id, item_name);
}

Result<void> insert_credit_note(db::Connection& conn, const CreditNote& n) {
    // Columns, placeholders and values match by position only. Two swapped amounts would still
    // compile and be stored, so change all three lists together.
    auto r = conn.execute(
        "INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, subtotal, "
        "discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, round_off_amount, reason, "
        "refund_type, status, created_by_staff_id, business_date, session_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        n.id, n.business_id, n.outlet_id, n.bill_id, n.credit_note_number, n.subtotal, n.discount_amount,
        n.total_tax_amount, n.cgst_amount, n.sgst_amount, n.total_amount, n.round_off_amount, n.reason, n.refund_type,
        n.status, n.created_by_staff_id, n.business_date, n.session_id, n.created_at, n.updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Lines are read back by rowid, so the order of these calls is the order in which they are later
// shown.
Result<void> insert_credit_note_item(db::Connection& conn, const CreditNoteItem& i) {
    auto r = conn.execute(
        "INSERT INTO credit_note_items (id, credit_note_id, business_id, item_id, variant_id, item_name, "
        "variant_name, quantity, unit_price, item_total, tax_rate, cgst_amount, sgst_amount, hsn_code, unit, "
        "unit_mrp, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        i.id, i.credit_note_id, i.business_id, i.item_id, i.variant_id, i.item_name, i.variant_name, i.quantity,
        i.unit_price, i.item_total, i.tax_rate, i.cgst_amount, i.sgst_amount, i.hsn_code, i.unit, i.unit_mrp,
        i.created_at, i.updated_at);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A note of another business looks the same as an unknown id: an empty result, not an error.
Result<std::optional<CreditNote>> credit_note(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_one<CreditNote>(
        "SELECT * FROM credit_notes WHERE id = ? AND business_id = ? AND deleted_at IS NULL", id, business_id);
}

// An unknown note gives an empty list, and the note's own deletion is not looked at, so read the
// note first to tell whether it exists.
Result<std::vector<CreditNoteItem>> credit_note_items(db::Connection& conn, std::string_view credit_note_id,
                                                      std::string_view business_id) {
    // Lines come in the order they were written.
    return conn.query_all<CreditNoteItem>(
        "SELECT * FROM credit_note_items WHERE credit_note_id = ? AND business_id = ? ORDER BY rowid", credit_note_id,
        business_id);
}

Result<std::vector<CreditNote>> list_credit_notes(db::Connection& conn, std::string_view business_id,
                                                  const DateLimitParams& p) {
    std::string sql = "SELECT * FROM credit_notes WHERE business_id = ? AND deleted_at IS NULL";
    // The conditions must be added in the order in which the optionals are passed below. With only
    // an end date and a limit, the values bound are the business, the end date and the limit. Both
    // dates are inclusive, so an equal start and end list one day.
    if (p.start_date) sql += " AND business_date >= ?";
    if (p.end_date) sql += " AND business_date <= ?";
    sql += " ORDER BY created_at DESC";
    if (p.limit) sql += " LIMIT ?";
    return with_present([&](const auto&... args) { return conn.query_all<CreditNote>(sql, business_id, args...); },
                        std::tuple<>(), p.start_date, p.end_date, p.limit);
}

// The inner join on items drops lines without an item, or whose item row is gone, as there is no
// stock to put back. Name and unit come from the item as it is now, not from the copy on the note.
Result<std::vector<RestoreLine>> restore_lines(db::Connection& conn, std::string_view credit_note_id,
                                               std::string_view business_id) {
    return conn.query_all<RestoreLine>(
        "SELECT cni.id AS id, cni.item_id AS item_id, cni.variant_id AS variant_id, cni.quantity AS quantity, "
        "i.name AS item_name, i.unit AS item_unit "
        "FROM credit_note_items cni JOIN credit_notes cn ON cn.id = cni.credit_note_id AND cn.deleted_at IS NULL "
        "JOIN items i ON i.id = cni.item_id "
        "WHERE cni.credit_note_id = ? AND cni.business_id = ? AND cni.quantity > 0 ORDER BY cni.rowid",
        credit_note_id, business_id);
}

// Lets the restore run twice without adding stock twice; any number of movements above zero counts
// as done.
Result<bool> line_restored(db::Connection& conn, std::string_view credit_note_item_id) {
    auto n = conn.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = ? AND reference_type = 'credit_note_item' "
        "AND transaction_type = 'sales_return'",
        credit_note_item_id);
    if (!n) return std::unexpected(std::move(n.error()));
    return *n > 0;
}

// Zero means the business has no chart of accounts, which is a reason to skip the entry and not an
// error.
Result<std::int64_t> account_count(db::Connection& conn, std::string_view business_id) {
    return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM accounting_accounts WHERE business_id = ?",
                                           business_id);
}

Result<std::optional<std::string>> account_id(db::Connection& conn, std::string_view business_id,
                                              std::string_view code) {
    return conn.query_one<std::string>("SELECT id FROM accounting_accounts WHERE business_id = ? AND code = ?",
                                       business_id, code);
}

// The id comes from the caller, which needs it again as the `entry_id` of each line.
Result<void> insert_journal_entry(db::Connection& conn, std::string_view id, std::string_view business_id,
                                  std::string_view outlet_id, std::string_view entry_date, std::string_view description,
                                  std::string_view credit_note_id) {
    auto r = conn.execute(
        "INSERT INTO journal_entries (id, business_id, outlet_id, entry_date, description, reference_type, "
        "reference_id) VALUES (?, ?, ?, ?, ?, 'credit_note', ?)",
        id, business_id, outlet_id, entry_date, description, credit_note_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Writes one side of an entry and does not check the balance; the caller must make debits equal
// credits. A refund of 105 with 5 tax takes three calls: credit 105, debit 100, debit 5.
Result<void> insert_journal_line(db::Connection& conn, std::string_view entry_id, std::string_view account_id,
                                 std::string_view direction, double amount, std::string_view description) {
    auto r = conn.execute(
        "INSERT INTO journal_lines (id, journal_entry_id, account_id, direction, amount, description) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        base::new_uuid_v4(), entry_id, account_id, direction, amount, description);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::credit_notes::store
