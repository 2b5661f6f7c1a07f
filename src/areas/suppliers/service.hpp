#pragma once
// Suppliers: the business's supplier records with what is still owed to
// each on purchase orders, which items a supplier delivers at what cost, who
// may see those prices, and the total of a delivery before it is saved (the
// save itself is the goods receipt's).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/suppliers/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::suppliers {

// ---------------------------------------------------------------------------
// Suppliers

std::expected<Supplier, common::Error> create_supplier(runtime::AppState& state, const access::Claims& caller,
                                                       const CreateSupplierRequest& request);
// 404 "Supplier not found" (nothing queued) when the business has no such
// supplier.
std::expected<Supplier, common::Error> update_supplier(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id, const UpdateSupplierRequest& request);
std::expected<std::vector<SupplierOutstanding>, common::Error> list_suppliers(runtime::AppState& state,
                                                                              const access::Claims& caller);
std::expected<std::vector<SupplierPickEntry>, common::Error> pick_suppliers(runtime::AppState& state,
                                                                            const access::Claims& caller);
std::expected<SupplierOutstanding, common::Error> get_supplier(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view id);
// 404 "Supplier not found" (nothing queued) when the business has no such
// supplier. Purchase orders, deliveries and vouchers keep the id.
std::expected<void, common::Error> delete_supplier(runtime::AppState& state, const access::Claims& caller,
                                                   std::string_view id);

// ---------------------------------------------------------------------------
// Supplier prices

// Decided from the caller's role as stored now, not from the token's list.
std::expected<SupplierPriceVisibility, common::Error> supplier_price_visibility(runtime::AppState& state,
                                                                                const access::Claims& caller);

// Keeps the first row of each item (the rows come with the outlet's own
// mappings first), without the outlet.
std::vector<SupplierItemCost> dedupe_supplier_item_rows(const std::vector<SupplierItemRow>& rows);

// One cost per item the supplier delivers to the outlet; on the caller's
// connection or transaction.
std::expected<std::vector<SupplierItemCost>, db::DbError> supplier_item_costs(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view outlet_id,
                                                                              std::string_view supplier_id);
using CostMap = std::unordered_map<std::string, double>;
// The items of supplier_item_costs that have a cost price.
std::expected<CostMap, common::Error> supplier_cost_map(runtime::AppState& state, std::string_view business_id,
                                                        std::string_view outlet_id, std::string_view supplier_id);

// {"cost_price": ..., "item_id": ...}, or {"item_id": ..., "price_hidden":
// true} for a priced item the caller may not see the price of.
nlohmann::json supplier_item_entry(const SupplierItemCost& cost, bool view_prices);

std::expected<nlohmann::json, common::Error> list_supplier_items(runtime::AppState& state, const access::Claims& caller,
                                                                 const SupplierOutletParams& params);

// The name of an active supplier of the business; none when there is none.
// On the caller's connection or transaction.
std::expected<std::optional<std::string>, db::DbError> active_supplier_name(db::Connection& conn, std::string_view id,
                                                                            std::string_view business_id);

// Every line whose item has a cost price in the map takes that price.
void fill_in_costs(std::vector<ReceiptLine>& lines, const CostMap& costs);

// {"total": ..., "unpriced": ...}, or {"total_hidden": true}.
std::expected<nlohmann::json, common::Error> delivery_total(runtime::AppState& state, const access::Claims& caller,
                                                            const DeliveryTotalRequest& request);

// The cloud's rows, merged on the caller's transaction (outbox/cloud_merge.hpp):
// each is stored when it is newer than the row held here and that row is of
// the same business. Nothing is recorded in the outbox.
// A held supplier takes name, active and updated_at (its contact columns are
// never written); a held item link takes cost_price, updated_at and
// deleted_at.
std::expected<outbox::Merged, db::DbError> merge_cloud_supplier(db::Connection& conn, const CloudSupplier& s);
std::expected<outbox::Merged, db::DbError> merge_cloud_item_supplier(db::Connection& conn, const CloudItemSupplier& s);

}  // namespace plivon::suppliers
