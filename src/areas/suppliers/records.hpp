#pragma once
// Suppliers and their prices: the supplier row and its replies, the request
// bodies of the supplier routes and of a delivery's total, and the rows the
// price look-ups read. Each record's fields are its JSON keys, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::suppliers {

// ---------------------------------------------------------------------------
// Suppliers

// One row of `suppliers`, and the JSON object of every reply that carries a
// supplier. The time stamps are the stored texts, whichever form they have.
struct Supplier {
    std::string id;
    std::string business_id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> contact_person;
    std::optional<std::string> payment_terms;
    std::optional<std::string> notes;
    bool active = true;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Supplier, (),
                      (id, business_id, name, phone, email, address, contact_person, payment_terms, notes, active,
                       created_at, updated_at))

// A supplier with what is still owed to it on purchase orders: one flat
// object, the supplier's keys first.
struct SupplierOutstanding : Supplier {
    double outstanding = 0;
    std::int64_t orders_due = 0;
};
BOOST_DESCRIBE_STRUCT(SupplierOutstanding, (Supplier), (outstanding, orders_due))

struct SupplierPickEntry {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(SupplierPickEntry, (), (id, name))

struct CreateSupplierRequest {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> contact_person;
    std::optional<std::string> payment_terms;
    std::optional<std::string> notes;
    std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(CreateSupplierRequest, (),
                      (name, phone, email, address, contact_person, payment_terms, notes, active))

// Every key optional: an absent (or null) one leaves its column as it is.
struct UpdateSupplierRequest {
    std::optional<std::string> name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> contact_person;
    std::optional<std::string> payment_terms;
    std::optional<std::string> notes;
    std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(UpdateSupplierRequest, (),
                      (name, phone, email, address, contact_person, payment_terms, notes, active))

// ---------------------------------------------------------------------------
// Supplier deliveries

// One item of a delivery. No `unit_cost`: the line has no price.
struct ReceiptLine {
    std::string item_id;
    double quantity = 0;
    std::optional<double> unit_cost;
    std::optional<std::string> unit;
};
BOOST_DESCRIBE_STRUCT(ReceiptLine, (), (item_id, quantity, unit_cost, unit))

struct DeliveryTotalRequest {
    std::optional<std::string> outlet_id;
    std::string supplier_id;
    std::vector<ReceiptLine> lines;
};
BOOST_DESCRIBE_STRUCT(DeliveryTotalRequest, (), (outlet_id, supplier_id, lines))

// The query of the supplier-items list.
struct SupplierOutletParams {
    std::string supplier_id;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(SupplierOutletParams, (), (supplier_id, outlet_id))

// One mapping of an item to the supplier as read (the outlet's own rows
// first, then those of every outlet), and the one cost per item kept of them.
struct SupplierItemRow {
    std::string item_id;
    std::optional<double> cost_price;
    std::optional<std::string> outlet_id;  // none: every outlet
};
BOOST_DESCRIBE_STRUCT(SupplierItemRow, (), (item_id, cost_price, outlet_id))

struct SupplierItemCost {
    std::string item_id;
    std::optional<double> cost_price;
};
BOOST_DESCRIBE_STRUCT(SupplierItemCost, (), (item_id, cost_price))

// What the caller may see of supplier prices on stock entry.
struct SupplierPriceVisibility {
    bool view_prices = false;
    bool view_delivery_total = false;  // true whenever view_prices is
};

// A supplier and an item's supplier as the cloud sends them, for the pull's
// newer-wins merges (converters in sync/cloud_rows).
struct CloudSupplier {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudSupplier,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (bool, active, true)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
};

struct CloudItemSupplier {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudItemSupplier,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, item_id)
        (std::optional<std::string>, supplier_id)
        (std::optional<std::string>, outlet_id)
        (std::optional<double>, cost_price)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "item_id", .newer = common::CloudNewer::keep},
        {.field = "supplier_id", .newer = common::CloudNewer::keep},
        {.field = "outlet_id", .newer = common::CloudNewer::keep},
    };
};

}  // namespace plivon::suppliers
