#pragma once
// The entity upsert frame: applies one pulled row of one entity key by the
// arm that owns the key, on the pull's open transaction. A key that no arm
// owns succeeds and writes nothing. A failing arm becomes one message,
// "upsert <key> id=<id>: <failure> | payload=<row>", returned (the dead
// letter keeps it) and logged at debug level without its payload; the
// failed statement alone is undone and the transaction stays usable. Nothing is recorded in the outbox.
// An order line whose order is missing takes it from `orders`, fetched before
// the transaction began; the frame makes no request to the cloud.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/pull/arms.hpp"

namespace plivon::sync::pull {

// What separates a failure message from the row it carries.
inline constexpr std::string_view kPayloadMark = " | payload=";

// The failure message without the row it carries: what a log line may say.
inline std::string_view failure_without_payload(std::string_view message) {
    return message.substr(0, message.find(kPayloadMark));
}

// The message of a row that failed with `failure`, logged as the frame logs
// the failure of an arm (at debug, without the row): for a row refused
// before its arm ran.
std::string pull_row_failure(std::string_view entity_key, const nlohmann::json& row, std::string_view failure);

// Every key some arm takes (a key missing here is applied as nothing).
std::vector<std::string_view> pull_arm_keys();

// What the row's merge did (a key that no arm owns: skipped), or the message.
ArmResult apply_pull_entities(db::Connection& tx, std::string_view entity_key, const nlohmann::json& row,
                              const PrefetchedOrders& orders);

}  // namespace plivon::sync::pull
