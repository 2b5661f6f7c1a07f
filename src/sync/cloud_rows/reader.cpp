/*
 * Takes single values out of a cloud row and notes the first text that is too long or not UTF-8.
 * The readers go through value_of, so a missing key, a null and a row that is no object give the
 * same empty answer. Reading text can set the problem, so the converters ask for problem() after
 * their last read.
 */
#include "sync/cloud_rows/reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace plivon::sync::cloud_rows {

// The pointer leads into the row itself, so it holds only while the row lives unchanged.
const nlohmann::json* value_of(const nlohmann::json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key) {
    const auto* v = value_of(row, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> flag_of(const nlohmann::json& row, std::string_view key) {
    const auto* v = value_of(row, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> as_integer(const nlohmann::json* v) {
    if (v == nullptr) return std::nullopt;
    // The library also counts an unsigned number as an integer, so this branch comes first:
    // 9223372036854775807 passes, while 9223372036854775808 gives none instead of wrapping to a
    // negative number.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> integer_of(const nlohmann::json& row, std::string_view key) {
    return as_integer(value_of(row, key));
}

std::optional<double> number_of(const nlohmann::json& row, std::string_view key) {
    const auto* v = value_of(row, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool Reader::present(std::string_view key) const { return row_.is_object() && row_.contains(key); }

void Reader::measure(std::string_view key, const std::string& value) {
    // Keeps the first problem and spares later texts the UTF-8 scan.
    if (problem_) return;
    if (value.size() > kMaxTextBytes) {
        problem_ = fmt::format("value of \"{}\" is longer than {} bytes", key, kMaxTextBytes);
    } else if (!base::is_valid_utf8(value)) {
        problem_ = fmt::format("value of \"{}\" is not valid UTF-8", key);
    }
}

std::optional<std::string> Reader::text(std::string_view key) {
    auto t = text_of(row_, key);
    if (t) measure(key, *t);
    return t;
}

std::optional<std::string> Reader::text(std::string_view first, std::string_view second) {
    // An empty text counts as held: {"a":"","b":"x"} read over a and b gives "", and b is not
    // measured.
    if (auto t = text(first)) return t;
    return text(second);
}

std::optional<std::string> Reader::nonempty_text(std::string_view key) {
    auto t = text(key);
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::optional<std::int64_t> Reader::integer(std::string_view first, std::string_view second) const {
    if (auto i = integer(first)) return i;
    return integer(second);
}

std::optional<bool> Reader::flag(std::string_view first, std::string_view second) const {
    if (auto f = flag(first)) return f;
    return flag(second);
}

std::optional<bool> Reader::lenient_flag(std::string_view key) const {
    if (auto f = flag(key)) return f;
    if (auto i = integer(key)) return *i != 0;
    return std::nullopt;
}

std::optional<bool> Reader::lenient_flag(std::string_view first, std::string_view second) const {
    if (auto f = flag(first)) return f;
    // The second key's boolean is tried before the first key's integer: {"a":0,"b":true} gives
    // true, where asking key by key would give false.
    if (auto f = flag(second)) return f;
    if (auto i = integer(first, second)) return *i != 0;
    return std::nullopt;
}

std::optional<std::string> Reader::json_text(std::string_view key) {
    const auto* v = value_of(row_, key);
    if (v != nullptr && v->is_string()) return text(key);
    return serialised(key);
}

std::optional<std::string> Reader::serialised(std::string_view key) {
    const auto* v = value_of(row_, key);
    if (v == nullptr) return std::nullopt;
    std::string dumped;
    try {
        dumped = v->dump();
    } catch (const nlohmann::json::exception&) {
        // Only text that is not UTF-8 cannot be written.
        if (!problem_) problem_ = fmt::format("value of \"{}\" is not valid UTF-8", key);
        // Unlike text(), which returns a value out of bounds, there is nothing to return here.
        return std::nullopt;
    }
    // The written form is what is measured, so quotes and escapes count: a plain string of 1048575
    // bytes becomes 1048577 and is over the limit.
    measure(key, dumped);
    return dumped;
}

}  // namespace plivon::sync::cloud_rows
