#pragma once
// List searches that other areas run on lists they have already loaded
// (Bluetooth printing, the stale-day stock count, End Shift, the purchase-order
// list and the end-of-day stock step). Each walks its list once, in order, and
// touches no database, lock or file.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::reports {

// "aa:bb:cc:0d:0e:0f": six two-digit bytes joined by colons, lower case.
std::string lower_colon_address(const std::array<std::uint8_t, 6>& address);

// The first peripheral whose address, written as above, equals `wanted`
// byte for byte. `Handle` is a shared handle to a device with
// `std::array<std::uint8_t, 6> address() const`; the callers pass the stored
// address already lowered.
template <class Handle>
std::optional<Handle> find_peripheral_by_address(std::vector<Handle> peripherals, std::string_view wanted) {
    for (auto& peripheral : peripherals) {
        if (lower_colon_address(peripheral->address()) == wanted) return std::move(peripheral);
    }
    return std::nullopt;
}

// The first day whose business date text equals `business_date` exactly.
template <class Value>
std::optional<std::pair<std::string, Value>> find_stale_day(std::vector<std::pair<std::string, Value>> days,
                                                            std::string_view business_date) {
    for (auto& day : days) {
        if (day.first == business_date) return std::move(day);
    }
    return std::nullopt;
}

// One row of the list of items to count when a cash drawer closes.
struct ClosingCountRow {
    std::string item_id;
    std::string name;
    std::string unit;
    std::optional<std::string> status;  // "counted", "skipped" or none
};

// Names of the rows still to count: not "counted", and not "skipped" when a
// skipped count settles an item.
std::vector<std::string> pending_count_item_names(std::vector<ClosingCountRow> rows, bool skipped_settles);

// A purchase order with a copy of its supplier, when the map has it.
template <class Order, class Supplier>
struct OrderWithSupplier {
    Order order;
    std::optional<Supplier> supplier;
};

// One result per order, in order. `Order` has `std::optional<std::string> supplier_id`.
template <class Order, class Supplier>
std::vector<OrderWithSupplier<Order, Supplier>> attach_order_suppliers(
    std::vector<Order> orders, const std::map<std::string, Supplier, std::less<>>& suppliers) {
    std::vector<OrderWithSupplier<Order, Supplier>> out;
    out.reserve(orders.size());
    for (auto& order : orders) {
        std::optional<Supplier> supplier;
        if (order.supplier_id) {
            if (auto it = suppliers.find(*order.supplier_id); it != suppliers.end()) supplier = it->second;
        }
        out.push_back({std::move(order), std::move(supplier)});
    }
    return out;
}

// One row of the end-of-day list of daily items.
struct StockRow {
    std::string item_id;
    std::string item_name;
    std::string unit;
    double level = 0.0;
    double at_day_end = 0.0;
};

// The rows whose day-end level is not zero (NaN counts as not zero), and the
// zero rows whose item is in `listed`.
std::vector<StockRow> keep_nonzero_or_listed(std::vector<StockRow> rows,
                                             const std::set<std::string, std::less<>>& listed);

}  // namespace plivon::reports
