#pragma once
// The entity upsert frame: applies one pulled row of one entity key by the
// arm the registry of the cloud's rows gives the key
// (sync/cloud_rows/registry.hpp), on the pull's open transaction. A key
// without an arm succeeds and writes nothing. A failing arm becomes one
// message, "upsert <key> id=<id>: <failure> | payload=<row>", returned (the
// dead letter keeps it) and logged at debug level without its payload; the
// failed statement alone is undone and the transaction stays usable. Nothing
// is recorded in the outbox. An order line whose order is missing takes it
// from `orders`, fetched before the transaction began; the frame makes no
// request to the cloud.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/cloud_rows/sales.hpp"

namespace plivon::sync::pull {

// What a pulled row's merge did, or the failure text.
using ArmResult = cloud_rows::Applied;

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

// What the row's merge did (a key without an arm: skipped), or the message.
ArmResult apply_pull_entities(db::Connection& tx, std::string_view entity_key, const nlohmann::json& row,
                              const cloud_rows::PrefetchedOrders& orders);
// The same with the key's row of the registry looked up already (none: a
// key without an arm).
ArmResult apply_pulled_kind(db::Connection& tx, const cloud_rows::CloudRowKind* kind, std::string_view entity_key,
                            const nlohmann::json& row, const cloud_rows::PrefetchedOrders& orders);

}  // namespace plivon::sync::pull
