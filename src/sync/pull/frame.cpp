#include "sync/pull/frame.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/convert.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::sync::pull {
namespace {

constexpr int kFrameErrorLevel = 4;

std::optional<ArmResult> dispatch(db::Connection& tx, std::string_view key, const nlohmann::json& row,
                                  const PrefetchedOrders& orders) {
    if (auto r = apply_catalogue_row(tx, key, row)) return r;
    if (auto r = apply_outlet_people_row(tx, key, row)) return r;
    if (key == "inventory_movements") return apply_stock_movements(tx, row, false);
    if (key == "bills") return upsert_cloud_bill(tx, row);
    if (key == "orders") return upsert_cloud_order(tx, row);
    if (key == "order_items") return upsert_cloud_order_item(tx, row, orders);
    if (key == "payments") return upsert_cloud_bill_payment(tx, row);
    return std::nullopt;
}

}  // namespace

std::string pull_row_failure(std::string_view entity_key, const nlohmann::json& row, std::string_view failure) {
    std::string message = "upsert " + std::string(entity_key) + " id=" + message_id(row) + ": " + std::string(failure) +
                          " | payload=" + redacted_row_text(row);
    telemetry::log_event(message, kFrameErrorLevel);
    return message;
}

std::expected<void, std::string> apply_pull_entities(db::Connection& tx, std::string_view entity_key,
                                                     const nlohmann::json& row, const PrefetchedOrders& orders) {
    auto outcome = dispatch(tx, entity_key, row, orders);
    if (!outcome || *outcome) return {};
    return std::unexpected(pull_row_failure(entity_key, row, outcome->error()));
}

}  // namespace plivon::sync::pull
