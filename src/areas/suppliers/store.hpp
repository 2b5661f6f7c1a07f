#pragma once
// The SQL of suppliers and their prices. Every statement keyed by a request
// value is scoped to the caller's business, and every value is bound.
// Purchase orders, items, staff, roles and users are only read here; their
// owners write them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/suppliers/records.hpp"
#include "db/connection.hpp"

namespace plivon::suppliers::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// ---------------------------------------------------------------------------
// Suppliers

struct NewSupplier {
    std::string id;
    std::string business_id;
    const CreateSupplierRequest* request = nullptr;
    std::string created_at;  // also the first `updated_at`
};
Result<void> insert_supplier(db::Connection& conn, const NewSupplier& supplier);

// Sets the columns the request gives, and `updated_at`; the rows changed
// (0 when the business has no such supplier).
Result<std::int64_t> update_supplier(db::Connection& conn, std::string_view id, std::string_view business_id,
                                     const UpdateSupplierRequest& request, std::string_view updated_at);

Result<bool> supplier_exists(db::Connection& conn, std::string_view id, std::string_view business_id);
Result<std::optional<Supplier>> supplier_by_id(db::Connection& conn, std::string_view id, std::string_view business_id);
// Every supplier of the business, inactive ones too, in the order SQLite
// reads them.
Result<std::vector<Supplier>> suppliers_of(db::Connection& conn, std::string_view business_id);
// The active suppliers, by name with ASCII letters folded.
Result<std::vector<SupplierPickEntry>> pick_list(db::Connection& conn, std::string_view business_id);
// The rows deleted (its item links go with it).
Result<std::int64_t> delete_supplier(db::Connection& conn, std::string_view id, std::string_view business_id);

struct OutstandingRow {
    std::string supplier_id;
    double outstanding = 0;
    std::int64_t orders_due = 0;
};
BOOST_DESCRIBE_STRUCT(OutstandingRow, (), (supplier_id, outstanding, orders_due))
// What the business's due purchase orders still owe, per supplier (only one
// supplier's when `supplier_id` is given).
Result<std::vector<OutstandingRow>> outstanding_by_supplier(db::Connection& conn, std::string_view business_id,
                                                            std::optional<std::string_view> supplier_id);

// The name of an active supplier of the business; none when there is none.
Result<std::optional<std::string>> active_supplier_name(db::Connection& conn, std::string_view id,
                                                        std::string_view business_id);

// The supplier's live mappings of live items for the outlet and for every
// outlet, the outlet's own first; none for an inactive supplier.
Result<std::vector<SupplierItemRow>> supplier_item_rows(db::Connection& conn, std::string_view business_id,
                                                        std::string_view supplier_id, std::string_view outlet_id);

// ---------------------------------------------------------------------------
// Who may see supplier prices

// A live staff member's business and the `role_id` it names its role by;
// none when there is no such member.
struct StaffRole {
    std::string business_id;
    std::optional<std::string> role_id;
};
BOOST_DESCRIBE_STRUCT(StaffRole, (), (business_id, role_id))
Result<std::optional<StaffRole>> staff_role(db::Connection& conn, std::string_view staff_id);
Result<bool> user_exists(db::Connection& conn, std::string_view user_id);

}  // namespace plivon::suppliers::store
