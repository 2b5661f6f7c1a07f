#include "sync/pull/frame.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/pull/convert.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kFrameTarget = log::target::kCloudPull;

}  // namespace

std::vector<std::string_view> pull_arm_keys() {
    std::vector<std::string_view> keys;
    for (const auto& kind : cloud_rows::cloud_row_kinds()) {
        if (kind.pull != nullptr) keys.push_back(kind.pull_key);
    }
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

ArmResult apply_pulled_kind(db::Connection& tx, const cloud_rows::CloudRowKind* kind, std::string_view entity_key,
                            const nlohmann::json& row, const cloud_rows::PrefetchedOrders& orders) {
    if (kind == nullptr || kind->pull == nullptr) return outbox::Merged::of(outbox::Merged::Change::skipped);
    auto outcome = kind->pull(tx, row, cloud_rows::PullContext{orders});
    if (outcome) return outcome;
    return std::unexpected(pull_row_failure(entity_key, row, outcome.error()));
}

ArmResult apply_pull_entities(db::Connection& tx, std::string_view entity_key, const nlohmann::json& row,
                              const cloud_rows::PrefetchedOrders& orders) {
    return apply_pulled_kind(tx, cloud_rows::pulled_kind(entity_key), entity_key, row, orders);
}

}  // namespace plivon::sync::pull
