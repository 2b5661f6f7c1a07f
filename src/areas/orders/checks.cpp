// The checks an order's request passes before anything of it is written:
// the rows it names belong to the caller's business, a line's total stays
// within what a payment takes, and the order's bill is not yet paid.

#include "areas/orders/support.hpp"

#include <cctype>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "access/outlet_guards.hpp"
#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/customers/service.hpp"
#include "areas/orders/records.hpp"
#include "areas/orders/service.hpp"
#include "areas/orders/store.hpp"
#include "areas/tables/service.hpp"
#include "base/money.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "runtime/hooks.hpp"

namespace plivon::orders {

// A line's total, before rounding, within the payment ceiling (which also
// keeps it finite).
std::expected<void, common::Error> check_line_total(double total) {
    if (round2(total) <= base::kMaxMoneyAmount) return {};
    return std::unexpected(
        common::Error::invalid(fmt::format("Line total cannot exceed {}", base::kMaxMoneyAmountText)));
}

namespace {

// No row an order names may be another business's; such an id is refused
// before anything of the request is written. An id that names nothing is
// refused too where the row must exist (the outlet and the table, which the
// database refers to), and elsewhere kept as sent, as it always was: a line
// of an item this server does not know is sold untaxed.
std::expected<void, common::Error> refuse(const std::expected<common::Owner, db::DbError>& owner,
                                          std::string_view refusal, bool must_exist) {
    if (!owner) return std::unexpected(common::Error::database(owner.error()));
    if (*owner == common::Owner::other || (must_exist && *owner == common::Owner::none))
        return std::unexpected(common::Error::not_found(refusal));
    return {};
}

bool names_a_row(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

std::expected<void, common::Error> check_line_references(db::Connection& conn, std::string_view business_id,
                                                         const std::vector<CreateOrderItemRequest>& items) {
    for (const CreateOrderItemRequest& item : items) {
        if (names_a_row(item.item_id)) {
            if (auto r = refuse(catalogue::item_owner(conn, *item.item_id, business_id), "Item not found", false); !r)
                return r;
        }
        if (names_a_row(item.variant_id)) {
            if (auto r = refuse(catalogue::variant_owner(conn, *item.variant_id, business_id), "Variant not found",
                                false);
                !r)
                return r;
        }
        if (!item.addons) continue;
        for (const CreateOrderAddonRequest& addon : *item.addons) {
            if (!names_a_row(addon.addon_id)) continue;
            if (auto r = refuse(catalogue::addon_owner(conn, *addon.addon_id, business_id), "Add-on not found", false);
                !r)
                return r;
        }
    }
    return {};
}

// The outlet, table and customer an order is given. A table id is checked
// even when empty: no table has it.
std::expected<void, common::Error> check_header_references(db::Connection& conn, std::string_view business_id,
                                                           const std::optional<std::string>& outlet_id,
                                                           const std::optional<std::string>& table_id,
                                                           const std::optional<std::string>& customer_id) {
    if (names_a_row(outlet_id)) {
        auto own = access::is_business_outlet(conn, *outlet_id, business_id);
        if (!own) return std::unexpected(common::Error::database(own.error()));
        if (!*own) return std::unexpected(common::Error::invalid(access::kUnknownOutletText));
    }
    if (table_id) {
        if (auto r = refuse(tables::table_owner(conn, *table_id, business_id), "Table not found", true); !r) return r;
    }
    if (names_a_row(customer_id)) {
        if (auto r = refuse(customers::customer_owner(conn, *customer_id, business_id), "Customer not found", false);
            !r)
            return r;
    }
    return {};
}

// 409 once the order's bill is paid: its lines, quantities and discount are
// then fixed.
std::expected<void, common::Error> refuse_paid_bill(db::Connection& conn, std::string_view order_id) {
    auto status = store::bill_status_of_order(conn, order_id);
    if (!status) return std::unexpected(common::Error::database(status.error()));
    if (*status && **status == "paid") return std::unexpected(common::Error::conflict("Bill already paid"));
    return {};
}

}  // namespace plivon::orders
