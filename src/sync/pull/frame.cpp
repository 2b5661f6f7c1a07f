#include "sync/pull/frame.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "sync/pull/arms.hpp"
#include "sync/pull/convert.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kFrameTarget = log::target::kCloudPull;

// The arms of the stock movements and of the sales, which the frame calls
// itself.
struct FrameArm {
    std::string_view key;
    ArmResult (*apply)(db::Connection&, const nlohmann::json&, const PrefetchedOrders&);
};
constexpr FrameArm kFrameArms[] = {
    {"inventory_movements", [](db::Connection& tx, const nlohmann::json& row,
                               const PrefetchedOrders&) { return apply_stock_movements(tx, row, false); }},
    {"bills",
     [](db::Connection& tx, const nlohmann::json& row, const PrefetchedOrders&) { return upsert_cloud_bill(tx, row); }},
    {"orders", [](db::Connection& tx, const nlohmann::json& row,
                  const PrefetchedOrders&) { return upsert_cloud_order(tx, row); }},
    {"order_items", [](db::Connection& tx, const nlohmann::json& row,
                       const PrefetchedOrders& orders) { return upsert_cloud_order_item(tx, row, orders); }},
    {"payments", [](db::Connection& tx, const nlohmann::json& row,
                    const PrefetchedOrders&) { return upsert_cloud_bill_payment(tx, row); }},
};

std::optional<ArmResult> dispatch(db::Connection& tx, std::string_view key, const nlohmann::json& row,
                                  const PrefetchedOrders& orders) {
    if (auto r = apply_catalogue_row(tx, key, row)) return r;
    if (auto r = apply_outlet_people_row(tx, key, row)) return r;
    for (const FrameArm& arm : kFrameArms) {
        if (arm.key == key) return arm.apply(tx, row, orders);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> pull_arm_keys() {
    std::vector<std::string_view> keys = catalogue_arm_keys();
    const auto people = outlet_people_arm_keys();
    keys.insert(keys.end(), people.begin(), people.end());
    for (const FrameArm& arm : kFrameArms) keys.push_back(arm.key);
    return keys;
}

std::string pull_row_failure(std::string_view entity_key, const nlohmann::json& row, std::string_view failure) {
    std::string message = "upsert " + std::string(entity_key) + " id=" + message_id(row) + ": " + std::string(failure);
    // One line per row only at debug, and without the row: the pull sums a
    // page's failures up in one line per type, and the row itself stays in
    // its dead letter, where the retry reads it.
    log::debug(kFrameTarget, "{}", log::untrusted(message));
    return message + std::string(kPayloadMark) + redacted_row_text(row);
}

ArmResult apply_pull_entities(db::Connection& tx, std::string_view entity_key, const nlohmann::json& row,
                              const PrefetchedOrders& orders) {
    auto outcome = dispatch(tx, entity_key, row, orders);
    if (!outcome) return outbox::Merged::of(outbox::Merged::Change::skipped);
    if (*outcome) return **outcome;
    return std::unexpected(pull_row_failure(entity_key, row, outcome->error()));
}

}  // namespace plivon::sync::pull
