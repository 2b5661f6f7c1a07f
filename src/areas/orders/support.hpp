#pragma once
// Pieces the order services of this area share among their files: the
// checks of a request and the read-back of the order it changed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/orders/records.hpp"
#include "db/connection.hpp"
#include "runtime/app_state.hpp"

namespace plivon::orders {

inline constexpr std::string_view kOrderNotFound = "Order not found";

// A line's total, before rounding, within the payment ceiling (which also
// keeps it finite).
std::expected<void, common::Error> check_line_total(double total);

// The item, variant and add-ons the lines name; see checks.cpp.
std::expected<void, common::Error> check_line_references(db::Connection& conn, std::string_view business_id,
                                                         const std::vector<CreateOrderItemRequest>& items);

// The outlet, table and customer an order is given. A table id is checked
// even when empty: no table has it.
std::expected<void, common::Error> check_header_references(db::Connection& conn, std::string_view business_id,
                                                           const std::optional<std::string>& outlet_id,
                                                           const std::optional<std::string>& table_id,
                                                           const std::optional<std::string>& customer_id);

// 409 once the order's bill is paid: its lines, quantities and discount are
// then fixed. Asked on the change's own write transaction, so that a payment
// committed a moment before is seen and none can commit in between.
std::expected<void, common::Error> refuse_paid_bill(db::Connection& conn, std::string_view order_id);

// Whether an order's lines are taxed: not when the business switched
// item-wise tax off, nor when the outlet switched GST off.
bool tax_applies(db::Connection& c, std::string_view business_id, std::string_view outlet_id);

// The order's totals from its lines, as recalculate_order_totals; `tax_on`
// given when the caller read the switch before its write.
std::expected<void, common::Error> recalculate_totals(const runtime::AppState& state, db::Connection& c,
                                                      std::string_view order_id, const std::string& now,
                                                      std::optional<bool> tax_on);

// The order as it now stands; a failed read answers with the loader's kind
// and the route's text.
std::expected<Order, common::Error> reload(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view order_id, std::string_view failure_text);

}  // namespace plivon::orders
