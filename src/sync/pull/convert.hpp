#pragma once
// How a pulled row's JSON values become column values. A row that is not a
// JSON object counts as one without keys, and a JSON null counts as absent
// for every rule but the presence flag. Nothing is converted across kinds: a
// number sent as a string is not a number, "true" or 1 is not a boolean, a
// fraction (2.0 too) is not an integer, and a number is never made text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace plivon::sync::pull {

// The member of a JSON object, or null when the row is not an object or
// lacks the key.
const nlohmann::json* member(const nlohmann::json& row, std::string_view key);

// The text of a string member, else none.
std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key);

// A string member unchanged, else NULL (or `fallback`).
db::SqlValue text_value(const nlohmann::json& row, std::string_view key);
db::SqlValue text_value_or(const nlohmann::json& row, std::string_view key, std::string_view fallback);
// JSON true or false as 1 or 0, else `fallback` (none: NULL).
db::SqlValue bool_value(const nlohmann::json& row, std::string_view key, std::optional<std::int64_t> fallback);
// Any JSON number as a double, else `fallback` (none: NULL).
db::SqlValue real_value(const nlohmann::json& row, std::string_view key, std::optional<double> fallback);
// A JSON integer within the signed 64-bit range, else `fallback` (none: NULL).
db::SqlValue integer_value(const nlohmann::json& row, std::string_view key, std::optional<std::int64_t> fallback);
std::optional<std::int64_t> integer_of(const nlohmann::json& row, std::string_view key);
// 1 when the key is present, whatever its value (null included), else 0.
db::SqlValue presence_value(const nlohmann::json& row, std::string_view key);

// The name of a row in messages and dead letters: its "id" when that is a
// string, else its "ID" when that is a string, else "<no id>".
std::string message_id(const nlohmann::json& row);

// The row as compact JSON with its secrets redacted (base::redact_json_secrets):
// what messages and dead letters keep of a row.
std::string redacted_row_text(const nlohmann::json& row);

}  // namespace plivon::sync::pull
