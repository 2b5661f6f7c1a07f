#include "areas/bills/store.hpp"

#include <expected>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::bills::store {

Result<void> set_bill_sums(db::Connection& conn, std::string_view bill_id, double subtotal, double discount_amount,
                           double total_tax_amount, double cgst_amount, double sgst_amount, double total_amount,
                           std::string_view now) {
    auto r = conn.execute(
        "UPDATE bills SET subtotal = ?, discount_amount = ?, total_tax_amount = ?, cgst_amount = ?, "
        "sgst_amount = ?, total_amount = ?, updated_at = ? WHERE id = ?",
        subtotal, discount_amount, total_tax_amount, cgst_amount, sgst_amount, total_amount, now, bill_id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::bills::store
