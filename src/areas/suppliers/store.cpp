/*
 * Runs the SQL behind the supplier service on whatever connection the caller hands in, so a
 * statement joins the caller's transaction when there is one. Nothing here begins or commits a
 * transaction, and failures go back as database errors for the caller to translate. A missing row
 * is reported as an empty optional, false or a count of zero, not as an error. Statements put
 * together from parts are built once, on first use, and only from fixed text; request values are
 * bound. The two merges at the end store pulled cloud rows.
 */
#include "areas/suppliers/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/common/cloud_statement.hpp"
#include "areas/common/pulled_merge.hpp"
#include "areas/purchasing/records.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::suppliers::store {
namespace {

// The supplier columns in record order; `active` read as a flag, so any
// stored value but 0 is true.
constexpr std::string_view kSupplierColumns =
    "id, business_id, name, phone, email, address, contact_person, payment_terms, notes, active != 0 AS active, "
    "created_at, updated_at";

}  // namespace

Result<void> insert_supplier(db::Connection& conn, const NewSupplier& s) {
    // The request pointer defaults to null, so the caller must set it and keep the request alive
    // during the call.
    const CreateSupplierRequest& r = *s.request;
    // The arguments must follow the column list exactly. An optional without a value is bound as
    // NULL, except active, which becomes 1, and created_at is bound twice to fill both stamps.
    auto done = conn.execute(
        "INSERT INTO suppliers (id, business_id, name, phone, email, address, contact_person, payment_terms, notes, "
        "active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.id, s.business_id, r.name, r.phone, r.email, r.address, r.contact_person, r.payment_terms, r.notes,
        r.active.value_or(true) ? 1 : 0, s.created_at, s.created_at);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Given values pass through COALESCE even when they look empty: '' replaces a stored phone, and
// active = false binds 0, which is not NULL, so the supplier is switched off. With no field given
// it would still set updated_at, which is why the service checks for that first.
Result<std::int64_t> update_supplier(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     const UpdateSupplierRequest& r, std::string_view updated_at) {
    // A column the request leaves out keeps its value (NULL stands for "not
    // given", so an update never clears a column).
    // A bool binds as the integer 1 or 0.
    return conn.execute(
        "UPDATE suppliers SET name = COALESCE(?, name), phone = COALESCE(?, phone), email = COALESCE(?, email), "
        "address = COALESCE(?, address), contact_person = COALESCE(?, contact_person), "
        "payment_terms = COALESCE(?, payment_terms), notes = COALESCE(?, notes), active = COALESCE(?, active), "
        "updated_at = ? WHERE id = ? AND business_id = ?",
        r.name, r.phone, r.email, r.address, r.contact_person, r.payment_terms, r.notes, r.active, updated_at, id,
        business_id);
}

// EXISTS yields one row holding 0 or 1 whether or not the supplier is there, so the scalar read
// has a value to return.
Result<bool> supplier_exists(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM suppliers WHERE id = ? AND business_id = ?)", id,
                                   business_id);
}

// A supplier of another business gives the same empty result as an unknown id, so callers cannot
// tell the two apart.
Result<std::optional<Supplier>> supplier_by_id(db::Connection& conn, std::string_view id,
                                               std::string_view business_id) {
    static const std::string sql = fmt::format("SELECT {} FROM suppliers WHERE id = ? AND business_id = ?",
                                               kSupplierColumns);
    return conn.query_one<Supplier>(sql, id, business_id);
}

Result<std::vector<Supplier>> suppliers_of(db::Connection& conn, std::string_view business_id) {
    static const std::string sql = fmt::format("SELECT {} FROM suppliers WHERE business_id = ?", kSupplierColumns);
    return conn.query_all<Supplier>(sql, business_id);
}

Result<std::vector<SupplierPickEntry>> pick_list(db::Connection& conn, std::string_view business_id) {
    return conn.query_all<SupplierPickEntry>(
        "SELECT id, name FROM suppliers WHERE business_id = ? AND active != 0 ORDER BY lower(name)", business_id);
}

Result<std::int64_t> delete_supplier(db::Connection& conn, std::string_view id, std::string_view business_id) {
    return conn.execute("DELETE FROM suppliers WHERE id = ? AND business_id = ?", id, business_id);
}

// Each amount is rounded to paise before subtracting: 100.10 with 40.05 paid gives 10010 - 4005 =
// 6005, so 60.05. Dividing by 100.0 comes last, after the sum. An unpaid order may have a NULL
// paid_amount, which counts as 0; without the COALESCE its difference would be NULL and SUM would
// skip it.
Result<std::vector<OutstandingRow>> outstanding_by_supplier(db::Connection& conn, std::string_view business_id,
                                                            std::optional<std::string_view> supplier_id) {
    // Summed in whole paise, like the due test, so a balance never carries
    // the binary fractions of the amounts it adds up.
    static const std::string sql = fmt::format(
        "SELECT supplier_id, SUM(ROUND(total_amount * 100) - ROUND(COALESCE(paid_amount, 0) * 100)) / 100.0 AS "
        "outstanding, COUNT(*) AS orders_due FROM purchase_orders WHERE business_id = ? AND supplier_id IS NOT NULL "
        "AND (? IS NULL OR supplier_id = ?) AND {} GROUP BY supplier_id",
        purchasing::kPoDueCondition);
    // supplier_id is bound twice, for the NULL test and for the comparison. When none is given the
    // first test is true and the filter falls away.
    return conn.query_all<OutstandingRow>(sql, business_id, supplier_id, supplier_id);
}

Result<std::optional<std::string>> active_supplier_name(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id) {
    return conn.query_one<std::string>("SELECT name FROM suppliers WHERE id = ? AND business_id = ? AND active != 0",
                                       id, business_id);
}

// The sort key is 0 for the outlet's own mapping and 1 for one that covers every outlet.
// dedupe_supplier_item_rows keeps the first row of an item, so this order decides the price: with
// 40 for the outlet and 38 for all outlets, 40 is used. The separate IS NULL test is needed
// because `outlet_id = ?` is never true for a NULL.
Result<std::vector<SupplierItemRow>> supplier_item_rows(db::Connection& conn, std::string_view business_id,
                                                        std::string_view supplier_id, std::string_view outlet_id) {
    return conn.query_all<SupplierItemRow>(
        "SELECT s.item_id, s.cost_price, s.outlet_id FROM item_suppliers s JOIN items i ON i.id = s.item_id "
        "JOIN suppliers p ON p.id = s.supplier_id WHERE s.business_id = ? AND s.supplier_id = ? "
        "AND s.deleted_at IS NULL AND i.deleted_at IS NULL AND p.active != 0 "
        "AND (s.outlet_id = ? OR s.outlet_id IS NULL) ORDER BY s.outlet_id IS NULL",
        business_id, supplier_id, outlet_id);
}

// There is no business condition here: the member's own business_id comes back beside role_id, so
// the caller can compare it.
Result<std::optional<StaffRole>> staff_role(db::Connection& conn, std::string_view staff_id) {
    return conn.query_one<StaffRole>(
        "SELECT business_id, role_id FROM staff_members WHERE id = ? AND deleted_at IS NULL", staff_id);
}

Result<bool> user_exists(db::Connection& conn, std::string_view user_id) {
    return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE id = ?)", user_id);
}

}  // namespace plivon::suppliers::store

namespace plivon::suppliers {

// The statement is generated from the column list of CloudSupplier, so a column added there
// becomes part of the merge. The upsert runs first, and newer_merged then gets its result together
// with the row's id and business.
std::expected<outbox::Merged, db::DbError> merge_cloud_supplier(db::Connection& conn, const CloudSupplier& s) {
    static const auto sql = common::newer_upsert<CloudSupplier>(
        {.table = "suppliers", .tail = common::pulled_row_wins("suppliers")});
    return common::newer_merged(conn, "suppliers", s.id, s.business_id, common::upsert_row(conn, sql, s));
}

// item_id, supplier_id and outlet_id are marked `keep` in the record, so a newer cloud row does
// not point a held link at something else. A deletion arrives as an ordinary deleted_at value,
// after which supplier_item_rows leaves the link out.
std::expected<outbox::Merged, db::DbError> merge_cloud_item_supplier(db::Connection& conn, const CloudItemSupplier& s) {
    static const auto sql = common::newer_upsert<CloudItemSupplier>(
        {.table = "item_suppliers", .tail = common::pulled_row_wins("item_suppliers")});
    return common::newer_merged(conn, "item_suppliers", s.id, s.business_id, common::upsert_row(conn, sql, s));
}

}  // namespace plivon::suppliers
