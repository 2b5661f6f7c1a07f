#pragma once
// The SQL of suppliers and supplier deliveries. Every statement keyed by a
// request value is scoped to the caller's business, and every value is bound.
// Purchase orders, items, levels, staff, roles, outlets, drawers and vouchers
// are only read here; their owners write them.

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

// The role of a live staff member (the slug and the stored list, either
// NULL when the role cannot be found); none when there is no such member.
struct StaffRole {
    std::optional<std::string> slug;
    std::optional<std::string> permissions;
};
BOOST_DESCRIBE_STRUCT(StaffRole, (), (slug, permissions))
Result<std::optional<StaffRole>> staff_role(db::Connection& conn, std::string_view staff_id);
Result<bool> user_exists(db::Connection& conn, std::string_view user_id);

// ---------------------------------------------------------------------------
// Saving a delivery

// A live item of the business with the unit its stock is counted in at the
// outlet (the level's, else the item's, else "pcs").
struct ReceivedItem {
    std::string name;
    std::string unit;
};
BOOST_DESCRIBE_STRUCT(ReceivedItem, (), (name, unit))
Result<std::optional<ReceivedItem>> received_item(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view item_id);

// The outlet's `settings` text ("{}" when it has none); none when the
// business has no such outlet.
Result<std::optional<std::string>> outlet_settings(db::Connection& conn, std::string_view outlet_id,
                                                   std::string_view business_id);

struct NewReceipt {
    std::string_view id;
    std::string_view business_id;
    std::string_view outlet_id;
    std::string_view supplier_id;
    std::string_view business_date;
    double slip_total = 0;
    std::optional<std::string_view> petty_cash_transaction_id;
    std::string_view entered_by;
    std::string_view now;
};
// False when the id is taken already (by any business).
Result<bool> insert_receipt(db::Connection& conn, const NewReceipt& receipt);

Result<std::optional<SupplierReceiptRow>> receipt_row(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id);
// The receipt's stock movements, by item id.
Result<std::vector<SavedReceiptLineRow>> receipt_lines(db::Connection& conn, std::string_view receipt_id);
// The amount of a petty cash voucher; none when it is gone.
Result<std::optional<double>> voucher_amount(db::Connection& conn, std::string_view voucher_id);

}  // namespace plivon::suppliers::store
