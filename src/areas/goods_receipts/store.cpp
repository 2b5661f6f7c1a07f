/*
 * Runs the statements behind a saved delivery, each as one parameterised query on the connection
 * the caller passes in. None of them opens or commits a transaction, so grouping several into one
 * unit is up to the caller. A row that isn't there comes back as an empty optional or an empty
 * vector, while a failed query comes back as a DbError.
 */
#include "areas/goods_receipts/store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/goods_receipts/records.hpp"
#include "db/connection.hpp"

namespace plivon::goods_receipts::store {

Result<std::optional<ReceivedItem>> received_item(db::Connection& conn, std::string_view business_id,
                                                  std::string_view outlet_id, std::string_view item_id) {
    // The placeholders bind in text order, so the subquery's outlet comes first, before the item
    // and the business. A missing level row makes the subquery NULL, and COALESCE moves on to the
    // item's unit.
    return conn.query_one<ReceivedItem>(
        "SELECT i.name AS name, COALESCE((SELECT l.unit FROM inventory_levels l WHERE l.business_id = i.business_id "
        "AND l.outlet_id = ? AND l.item_id = i.id), i.unit, 'pcs') AS unit "
        "FROM items i WHERE i.id = ? AND i.business_id = ? AND i.deleted_at IS NULL",
        outlet_id, item_id, business_id);
}

Result<std::optional<std::string>> outlet_settings(db::Connection& conn, std::string_view outlet_id,
                                                   std::string_view business_id) {
    return conn.query_one<std::string>("SELECT COALESCE(settings, '{}') FROM outlets WHERE id = ? AND business_id = ?",
                                       outlet_id, business_id);
}

Result<bool> insert_receipt(db::Connection& conn, const NewReceipt& r) {
    // OR IGNORE turns a clash on the id into zero changed rows instead of an error, and that count
    // becomes the false below. One timestamp fills both created_at and updated_at.
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO supplier_receipts (id, business_id, outlet_id, supplier_id, business_date, slip_total, "
        "petty_cash_transaction_id, entered_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.business_id, r.outlet_id, r.supplier_id, r.business_date, r.slip_total, r.petty_cash_transaction_id,
        r.entered_by, r.now, r.now);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return *inserted > 0;
}

Result<std::optional<SupplierReceiptRow>> receipt_row(db::Connection& conn, std::string_view id,
                                                      std::string_view business_id) {
    return conn.query_one<SupplierReceiptRow>(
        "SELECT outlet_id, supplier_id, business_date, slip_total, petty_cash_transaction_id, created_at "
        "FROM supplier_receipts WHERE id = ? AND business_id = ?",
        id, business_id);
}

Result<std::vector<SavedReceiptLineRow>> receipt_lines(db::Connection& conn, std::string_view receipt_id) {
    // Comparing with 0 folds any stored non-zero flag to 1.
    return conn.query_all<SavedReceiptLineRow>(
        "SELECT item_id, item_name, quantity_change, unit_cost, price_changed != 0 AS price_changed "
        "FROM inventory_transactions WHERE reference_type = 'supplier_receipt' AND reference_id = ? ORDER BY item_id",
        receipt_id);
}

Result<std::optional<double>> voucher_amount(db::Connection& conn, std::string_view voucher_id) {
    return conn.query_one<double>("SELECT amount FROM petty_cash_transactions WHERE id = ?", voucher_id);
}

}  // namespace plivon::goods_receipts::store
