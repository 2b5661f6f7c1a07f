// Supplier prices on stock entry: who may see them, the cost of each item a
// supplier delivers to an outlet, the supplier-items list and the total of a
// delivery, computed here so that staff who may see a total but not the
// prices still get one.

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "areas/auth/service.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/service.hpp"
#include "areas/suppliers/records.hpp"
#include "areas/suppliers/service.hpp"
#include "areas/suppliers/store.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::suppliers {
namespace {

using common::Error;

constexpr std::string_view kViewPrices = "suppliers:view_prices";
constexpr std::string_view kViewDeliveryTotal = "suppliers:view_delivery_total";

// A number, or null when it is not finite.
nlohmann::json number_or_null(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

}  // namespace

std::expected<SupplierPriceVisibility, Error> supplier_price_visibility(runtime::AppState& state,
                                                                        const access::Claims& caller) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto staff = store::staff_role(**conn, caller.sub);
    if (!staff) return std::unexpected(Error::database(staff.error()));

    bool owner_or_admin = false;
    access::PermissionSet permissions;
    // The token speaks for an owner account, or for a staff member whose role
    // cannot be found.
    auto from_token = [&] {
        owner_or_admin = access::is_owner_or_admin(caller.role);
        permissions = access::effective_permissions(caller.role, caller.permissions);
    };
    if (!*staff) {
        auto user = store::user_exists(**conn, caller.sub);
        if (!user) return std::unexpected(Error::database(user.error()));
        // Nobody we know: no prices and no totals, whatever the token says.
        if (*user) from_token();
    } else {
        // The role the member's row names, as stored now: a right taken away
        // shows on the next request.
        auto role = auth::member_role(**conn, (*staff)->role_id, (*staff)->business_id);
        if (!role) return std::unexpected(Error::database(role.error()));
        if (role->id.empty()) {
            from_token();
        } else {
            owner_or_admin = access::is_owner_or_admin(role->slug);
            for (auto& name : auth::parse_role_permissions(state, *role)) permissions.insert(std::move(name));
        }
    }

    SupplierPriceVisibility out;
    out.view_prices = owner_or_admin || permissions.contains(kViewPrices);
    out.view_delivery_total = owner_or_admin || out.view_prices || permissions.contains(kViewDeliveryTotal);
    return out;
}

std::vector<SupplierItemCost> dedupe_supplier_item_rows(const std::vector<SupplierItemRow>& rows) {
    std::unordered_set<std::string_view> seen;
    std::vector<SupplierItemCost> out;
    out.reserve(rows.size());
    for (const SupplierItemRow& row : rows) {
        if (seen.insert(row.item_id).second) out.push_back({row.item_id, row.cost_price});
    }
    return out;
}

std::expected<std::vector<SupplierItemCost>, db::DbError> supplier_item_costs(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view outlet_id,
                                                                              std::string_view supplier_id) {
    auto rows = store::supplier_item_rows(conn, business_id, supplier_id, outlet_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return dedupe_supplier_item_rows(*rows);
}

std::expected<CostMap, Error> supplier_cost_map(runtime::AppState& state, std::string_view business_id,
                                                std::string_view outlet_id, std::string_view supplier_id) {
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto costs = supplier_item_costs(**conn, business_id, outlet_id, supplier_id);
    if (!costs) return std::unexpected(Error::database(costs.error()));
    CostMap map;
    for (const SupplierItemCost& cost : *costs) {
        if (cost.cost_price) map.emplace(cost.item_id, *cost.cost_price);
    }
    return map;
}

nlohmann::json supplier_item_entry(const SupplierItemCost& cost, bool view_prices) {
    // A missing price is never hidden: there is nothing to hide.
    if (cost.cost_price && !view_prices) return {{"item_id", cost.item_id}, {"price_hidden", true}};
    return {{"cost_price", number_or_null(cost.cost_price)}, {"item_id", cost.item_id}};
}

std::expected<nlohmann::json, Error> list_supplier_items(runtime::AppState& state, const access::Claims& caller,
                                                         const SupplierOutletParams& params) {
    auto outlet = inventory::guard_stock_write(state, params.outlet_id, caller.outlet_id);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    auto visibility = supplier_price_visibility(state, caller);
    if (!visibility) return std::unexpected(std::move(visibility.error()));

    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(Error::database(conn.error()));
    auto costs = supplier_item_costs(**conn, caller.business_id, *outlet, params.supplier_id);
    if (!costs) return std::unexpected(Error::database(costs.error()));
    nlohmann::json out = nlohmann::json::array();
    for (const SupplierItemCost& cost : *costs) out.push_back(supplier_item_entry(cost, visibility->view_prices));
    return out;
}

void fill_in_costs(std::vector<ReceiptLine>& lines, const CostMap& costs) {
    if (costs.empty()) return;
    for (ReceiptLine& line : lines) {
        if (auto it = costs.find(line.item_id); it != costs.end()) line.unit_cost = it->second;
    }
}

std::expected<nlohmann::json, Error> delivery_total(runtime::AppState& state, const access::Claims& caller,
                                                    const DeliveryTotalRequest& request) {
    auto outlet = inventory::guard_stock_write(state, request.outlet_id, caller.outlet_id);
    if (!outlet) return std::unexpected(std::move(outlet.error()));
    auto visibility = supplier_price_visibility(state, caller);
    if (!visibility) return std::unexpected(std::move(visibility.error()));
    if (!visibility->view_delivery_total) return nlohmann::json{{"total_hidden", true}};

    std::vector<ReceiptLine> lines = request.lines;
    if (!visibility->view_prices) {
        // Whatever the till sent for an item on the supplier's cost list, the
        // total is made from the cost list the caller is never shown.
        auto costs = supplier_cost_map(state, caller.business_id, *outlet, request.supplier_id);
        if (!costs) return std::unexpected(std::move(costs.error()));
        fill_in_costs(lines, *costs);
    }

    // Each line in whole paise, as the saved slip total is.
    double paise = 0;
    std::int64_t unpriced = 0;
    for (const ReceiptLine& line : lines) {
        if (!(line.quantity > 0) || !std::isfinite(line.quantity)) continue;
        if (line.unit_cost && std::isfinite(*line.unit_cost) && !(*line.unit_cost < 0)) {
            paise += std::round(line.quantity * *line.unit_cost * 100.0);
        } else {
            ++unpriced;
        }
    }
    return nlohmann::json{{"total", number_or_null(paise / 100.0)}, {"unpriced", unpriced}};
}

}  // namespace plivon::suppliers
