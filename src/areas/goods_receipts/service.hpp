#pragma once
// Goods received from a supplier: a delivery taken at the back door, saved
// with its stock movements and, when the driver is paid on the spot, a petty
// cash voucher from a drawer. A delivery carries an id the till chose, so
// one sent twice is saved once. What the supplier charges for each item, and
// who may see it, is the supplier area's.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/goods_receipts/records.hpp"
#include "db/connection.hpp"
#include "runtime/app_state.hpp"

namespace plivon::goods_receipts {

struct SavedLine {
    std::string item_id;
    double quantity = 0;
    std::optional<double> unit_cost;
};

struct SavedSupplierReceipt {
    std::optional<double> paid_amount;
    std::string supplier_id;
    std::vector<SavedLine> lines;  // by item id
    std::string saved_at;
    nlohmann::json summary;  // what the till is answered with
    double slip_total = 0;
};

// The receipt of the business with this id: none when there is none; 409
// "That receipt id is already used" when it was saved at another outlet.
std::expected<std::optional<SavedSupplierReceipt>, common::Error> load_saved_supplier_receipt(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view receipt_id);

// Whether the request describes the saved delivery: same supplier, the same
// items with quantities and prices within half a paisa, the same slip total
// and the same payment.
bool supplier_line_matches(const SavedSupplierReceipt& saved, const CreateSupplierReceiptRequest& request);

// 200 with the saved summary for a plain retry; a 409 "receipt_already_saved"
// refusal carrying the saved receipt for a changed one.
struct Replayed {
    unsigned status = 200;
    nlohmann::json body;
};
std::expected<Replayed, common::Error> replay_saved_receipt(db::Connection& conn, const SavedSupplierReceipt& saved,
                                                            const CreateSupplierReceiptRequest& request,
                                                            std::string_view business_id, std::string_view outlet_id);

// The delivery route: 201 with the new receipt's summary, or 200 for a
// retry of a saved one. Unit prices are left out of the reply for a caller
// who may not see supplier prices.
std::expected<Replayed, common::Error> create_supplier_receipt(runtime::AppState& state, const access::Claims& caller,
                                                               CreateSupplierReceiptRequest request);

// The receipt id as saved: the UUID in lower-case hyphenated form; none for
// text that is no UUID (32 hex digits, hyphenated, braced or "urn:uuid:").
std::optional<std::string> normalise_receipt_id(std::string_view text);

}  // namespace plivon::goods_receipts
