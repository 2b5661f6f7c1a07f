#include "sync/cloud_rows/movements.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/catalogue/service.hpp"
#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/inventory/service.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::cloud_rows {

namespace {

// Values are taken only when their JSON kind fits; anything else is absent.
std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> number_of(const nlohmann::json& row, std::string_view key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A movement must name a business this till holds, and an outlet of that
// business (or one not known here yet): a row of another tenant never lands
// in this till's stock (nor, checked after, in another business's here).
std::expected<void, std::string> check_tenant(db::Connection& conn, const std::string& id,
                                              const std::string& business_id, const std::string& outlet_id) {
    auto known = conn.query_one<std::string>("SELECT id FROM businesses WHERE id = ?", business_id);
    if (!known) return failure(known.error().text());
    if (!*known) return failure(fmt::format("movement {}: business {} is not on this till", id, business_id));
    if (auto refusal = inventory::refuse_other_business_outlet(conn, outlet_id, business_id)) {
        if (refusal->kind != common::Error::Kind::not_found) return failure(refusal->text);
        return failure(fmt::format("movement {}: outlet {} belongs to another business", id, outlet_id));
    }
    return {};
}

}  // namespace

Applied apply_stock_movement_at(db::Connection& conn, const nlohmann::json& movement, bool level_includes_movement,
                                base::SystemTime now) {
    if (!movement.is_object()) return failure("movement has no id");
    auto id = text_of(movement, "id");
    if (!id || id->empty()) return failure("movement has no id");
    auto business_id = text_of(movement, "business_id");
    if (!business_id) return failure("movement has no business_id");
    auto outlet_id = text_of(movement, "outlet_id");
    if (!outlet_id) return failure("movement has no outlet_id");
    auto item_id = text_of(movement, "item_id");
    if (item_id && item_id->empty()) item_id.reset();
    const auto change = number_of(movement, "quantity_change");
    if (!change) return failure("movement has no quantity_change");

    if (auto tenant = check_tenant(conn, *id, *business_id, *outlet_id); !tenant)
        return std::unexpected(tenant.error());
    // Held here is not enough: one server may hold several businesses, and
    // a movement of another than the one this till works for would move
    // that business's stock.
    if (auto refused = foreign_business_refusal(business_id, selected_business(conn))) {
        return failure(*refused);
    }

    // A pulled movement moves a level, which needs its item here first; the
    // snapshot's levels already hold its movements, so those are not checked.
    if (item_id && !level_includes_movement) {
        auto owner = catalogue::item_owner(conn, *item_id, *business_id);
        if (!owner) return failure(owner.error().text());
        if (*owner == common::Owner::none) {
            return failure(fmt::format("movement {}: item {} not on this till yet", *id, *item_id));
        }
        if (*owner == common::Owner::other) {
            return failure(fmt::format("movement {}: item {} belongs to another business", *id, *item_id));
        }
    }

    double level = 0;
    if (item_id) {
        auto held = inventory::stock_level(conn, *business_id, *outlet_id, *item_id);
        if (!held) return failure(held.error().text());
        level = held->value_or(0.0);
    }

    const std::string unit = text_of(movement, "unit").value_or("pcs");
    const std::string stamped = base::format_rfc3339_offset(now);
    const std::string type = text_of(movement, "transaction_type").value_or("adjustment");
    inventory::StockMovement m;
    m.id = *id;
    m.keep_existing = true;
    m.business_id = *business_id;
    m.outlet_id = *outlet_id;
    m.item_id = item_id;
    m.item_name = text_of(movement, "item_name").value_or("");
    m.type = type;
    m.reference_id = text_of(movement, "reference_id");
    m.reference_type = text_of(movement, "reference_type");
    m.change = *change;
    m.stated = inventory::StatedLevel::given;
    m.before = level_includes_movement ? level - *change : level;
    m.after = level_includes_movement ? level : level + *change;
    m.unit = unit;
    m.unit_cost = number_of(movement, "unit_cost");
    m.notes = text_of(movement, "notes");
    m.created_at = text_of(movement, "created_at").value_or("");
    // Only a movement that arrives by itself moves the level, and only when
    // it changes something.
    m.level = !level_includes_movement && *change != 0 && item_id ? inventory::LevelWrite::add
                                                                  : inventory::LevelWrite::none;
    m.level_updated_at = stamped;
    m.records = inventory::StockRecords::none;
    auto moved = inventory::move_stock(conn, m);
    if (!moved) return failure(moved.error().text());
    auto kept = inventory::kept_movement_outcome(conn, *moved, *business_id);
    if (!kept) return failure(kept.error().text());
    return *kept;
}

Applied apply_stock_movements(db::Connection& conn, const nlohmann::json& row, bool from_snapshot) {
    return apply_stock_movement_at(conn, row, from_snapshot, std::chrono::system_clock::now());
}

}  // namespace plivon::sync::cloud_rows
