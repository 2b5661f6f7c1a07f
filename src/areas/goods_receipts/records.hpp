#pragma once
// Goods received from a supplier at the back door: the request body of a
// delivery's save and the rows a saved delivery is read back from. Each
// record's fields are its JSON keys, in order. A delivery's lines are the
// supplier area's ReceiptLine, the same lines its delivery total reads.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "areas/suppliers/records.hpp"

namespace plivon::goods_receipts {

using suppliers::ReceiptLine;

struct CreateSupplierReceiptRequest {
    // Chosen by the till, so that the same delivery sent twice is saved once.
    std::optional<std::string> id;
    std::optional<std::string> outlet_id;
    std::string supplier_id;
    std::vector<ReceiptLine> lines;
    // What the supplier's slip says; it may differ from the lines' sum.
    std::optional<double> slip_total;
    // Paid to the supplier from a drawer with this delivery.
    std::optional<double> paid_now;
    std::optional<std::string> cash_shift_id;
};
BOOST_DESCRIBE_STRUCT(CreateSupplierReceiptRequest, (),
                      (id, outlet_id, supplier_id, lines, slip_total, paid_now, cash_shift_id))

// One stock movement of a saved delivery.
struct SavedReceiptLineRow {
    std::string item_id;
    std::string item_name;
    double quantity_change = 0;
    std::optional<double> unit_cost;
    bool price_changed = false;
};
BOOST_DESCRIBE_STRUCT(SavedReceiptLineRow, (), (item_id, item_name, quantity_change, unit_cost, price_changed))

// The `supplier_receipts` row a saved delivery is read back from.
struct SupplierReceiptRow {
    std::string outlet_id;
    std::string supplier_id;
    std::string business_date;
    double slip_total = 0;
    std::optional<std::string> petty_cash_transaction_id;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SupplierReceiptRow, (),
                      (outlet_id, supplier_id, business_date, slip_total, petty_cash_transaction_id, created_at))

}  // namespace plivon::goods_receipts
