#pragma once
// What the pull reads of a row besides its converter (sync/cloud_rows): a
// member as it stands (a JSON null counts as a value here), and what its
// messages and dead letters name and keep of the row. A row that is not a
// JSON object counts as one without keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plivon::sync::pull {

// The member of a JSON object, or null when the row is not an object or
// lacks the key.
const nlohmann::json* member(const nlohmann::json& row, std::string_view key);

// The text of a string member, else none.
std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key);

// A JSON integer member within the signed 64-bit range, else none.
std::optional<std::int64_t> integer_of(const nlohmann::json& row, std::string_view key);

// The name of a row in messages and dead letters: its "id" when that is a
// string, else its "ID" when that is a string, else "<no id>".
std::string message_id(const nlohmann::json& row);

// The row as compact JSON with its secrets redacted (base::redact_json_secrets):
// what messages and dead letters keep of a row.
std::string redacted_row_text(const nlohmann::json& row);

}  // namespace plivon::sync::pull
