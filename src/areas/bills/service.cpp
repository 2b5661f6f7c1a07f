#include "areas/bills/service.hpp"

#include <expected>
#include <string_view>
#include <utility>

#include "areas/bills/store.hpp"
#include "areas/orders/service.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::bills {

std::expected<void, db::DbError> refresh_bill_sums(db::Connection& conn, std::string_view bill_id,
                                                   std::string_view now) {
    auto sums = orders::bill_order_sums(conn, bill_id);
    if (!sums) return std::unexpected(std::move(sums.error()));
    return store::set_bill_sums(conn, bill_id, sums->subtotal, sums->discount_amount, sums->total_tax_amount,
                                sums->cgst_amount, sums->sgst_amount, sums->total_amount, now);
}

}  // namespace plivon::bills
