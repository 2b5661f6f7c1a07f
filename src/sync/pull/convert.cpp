/*
 * Reads single members of pulled JSON rows and builds the name and the redacted text kept of a
 * row. The readers go through member, which turns a row that is not an object into an absent value
 * instead of an exception.
 */
#include "sync/pull/convert.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/redact.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::pull {

const nlohmann::json* member(const nlohmann::json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key) {
    const auto* v = member(row, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> integer_of(const nlohmann::json& row, std::string_view key) {
    return cloud_rows::as_integer(member(row, key));
}

std::string message_id(const nlohmann::json& row) {
    // An empty string still counts as an id; only an absent or non-string value falls through.
    if (auto id = text_of(row, "id")) return *id;
    if (auto id = text_of(row, "ID")) return *id;
    return "<no id>";
}

std::string redacted_row_text(const nlohmann::json& row) {
    // Redaction changes its argument in place, so it is given a copy.
    nlohmann::json kept = row;
    base::redact_json_secrets(kept);
    return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plivon::sync::pull
