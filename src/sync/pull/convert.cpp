#include "sync/pull/convert.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::pull {
namespace {

bool names_a_secret(std::string_view key) {
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos || lower.find("pin_hash") != std::string::npos ||
           lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos;
}

void blank_secrets(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& v : value) blank_secrets(v);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, inner] : value.items()) {
        if (names_a_secret(key) && !inner.is_null()) {
            inner = "[redacted]";
        } else {
            blank_secrets(inner);
        }
    }
}

}  // namespace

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
    if (auto id = text_of(row, "id")) return *id;
    if (auto id = text_of(row, "ID")) return *id;
    return "<no id>";
}

std::string redacted_row_text(const nlohmann::json& row) {
    nlohmann::json kept = row;
    blank_secrets(kept);
    return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plivon::sync::pull
