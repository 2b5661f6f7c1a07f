#pragma once
// The SQL of saving a supplier's delivery and reading it back. Every
// statement keyed by a request value is scoped to the caller's business, and
// every value is bound. Items, levels, outlets, stock movements and vouchers
// are only read here; their owners write them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/goods_receipts/records.hpp"
#include "db/connection.hpp"

namespace plivon::goods_receipts::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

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

}  // namespace plivon::goods_receipts::store
