/*
 * Reads single members of a cloud row as SQL values and answers which business the till works for.
 * The readers look a member up, test its JSON kind and pass texts from the row through checked(),
 * which turns a refused text into NULL and remembers the first reason. A caller therefore has to
 * look at problem() after reading, since NULL alone does not tell a refused text from an absent
 * one. PageBusiness objects form a chain per thread that selected_business searches before it
 * reads the database.
 */
#include "sync/pull/row_values.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/text.hpp"
#include "db/connection.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::pull::rows {

const nlohmann::json* RowValues::find(std::string_view key) const {
    if (!row_.is_object()) return nullptr;
    auto it = row_.find(key);
    return it == row_.end() ? nullptr : &*it;
}

// The length is tested first, so the UTF-8 scan never runs over an oversized text. A text of
// exactly kMaxTextBytes passes. Later problems do not replace the first.
db::SqlValue RowValues::checked(std::string_view key, std::string value) {
    if (value.size() > kMaxTextBytes) {
        if (!problem_) problem_ = fmt::format("value of \"{}\" is longer than {} bytes", key, kMaxTextBytes);
        return nullptr;
    }
    if (!base::is_valid_utf8(value)) {
        if (!problem_) problem_ = fmt::format("value of \"{}\" is not valid UTF-8", key);
        return nullptr;
    }
    return value;
}

// A refused text gives none just as a missing key does, but leaves its reason in problem_.
std::optional<std::string> RowValues::string(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    auto value = checked(key, v->get<std::string>());
    if (!std::holds_alternative<std::string>(value)) return std::nullopt;
    return std::get<std::string>(std::move(value));
}

db::SqlValue RowValues::text(std::string_view key) {
    const auto* v = find(key);
    if (v == nullptr || !v->is_string()) return nullptr;
    return checked(key, v->get<std::string>());
}

// The fallback stands in for a missing member or another kind only; a string that checked()
// refuses becomes NULL.
db::SqlValue RowValues::text_or(std::string_view key, std::string_view fallback) {
    const auto* v = find(key);
    if (v == nullptr || !v->is_string()) return std::string(fallback);
    return checked(key, v->get<std::string>());
}

// Numbers do not count as booleans: a JSON 1 with fallback 0 gives 0.
db::SqlValue RowValues::boolean(std::string_view key, std::optional<std::int64_t> fallback) {
    const auto* v = find(key);
    if (v != nullptr && v->is_boolean()) return std::int64_t{v->get<bool>() ? 1 : 0};
    if (fallback) return *fallback;
    return nullptr;
}

using cloud_rows::as_integer;

db::SqlValue RowValues::real(std::string_view key, std::optional<double> fallback) {
    if (auto d = number_of(find(key))) return *d;
    if (fallback) return *fallback;
    return nullptr;
}

db::SqlValue RowValues::integer(std::string_view key, std::optional<std::int64_t> fallback) {
    if (auto i = as_integer(find(key))) return *i;
    if (fallback) return *fallback;
    return nullptr;
}

// A string x is stored as x, without the quotes json_serialised would add; an object such as
// {"a":1} is stored as that text.
db::SqlValue RowValues::json_text(std::string_view key, std::optional<std::string_view> fallback) {
    const auto* v = find(key);
    if (v != nullptr && v->is_string()) return checked(key, v->get<std::string>());
    if (v != nullptr && !v->is_null()) return json_serialised(key, fallback);
    if (fallback) return std::string(*fallback);
    return nullptr;
}

db::SqlValue RowValues::json_serialised(std::string_view key, std::optional<std::string_view> fallback) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) {
        if (fallback) return std::string(*fallback);
        return nullptr;
    }
    // The bound in checked() applies to the written JSON, with its quotes and escapes, not to the
    // member's raw length.
    auto text = compact_json(*v);
    if (!text) {
        if (!problem_) problem_ = fmt::format("value of \"{}\" is not valid UTF-8", key);
        return nullptr;
    }
    return checked(key, std::move(*text));
}

// Integers are converted too, so one beyond 2^53 may be rounded.
std::optional<double> number_of(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> compact_json(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

namespace {

// A failed read, an absent key and an empty text all become none.
std::optional<std::string> read_selected_business(db::Connection& conn) {
    auto value = runtime::cloud_state_read(conn, runtime::keys::kSelectedBusinessId);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return std::move(*value);
}

// The innermost PageBusiness of this thread.
thread_local PageBusiness* current_page = nullptr;

}  // namespace

std::optional<std::string> selected_business(db::Connection& conn) {
    // Pages are matched by connection address from the innermost outwards, so a page nested on
    // another connection does not hide the outer one. A page that read none still answers, without
    // a new read.
    for (const PageBusiness* page = current_page; page != nullptr; page = page->outer()) {
        if (page->connection() == &conn) return page->business();
    }
    return read_selected_business(conn);
}

// The value is read from the database directly, not through an enclosing page, and the page joins
// the chain only after that read.
PageBusiness::PageBusiness(db::Connection& conn)
    : conn_(&conn), business_(read_selected_business(conn)), outer_(current_page) {
    current_page = this;
}

// Pages must end on their own thread in the reverse order of their start, as local objects do;
// otherwise current_page would be left pointing at a destroyed page.
PageBusiness::~PageBusiness() { current_page = outer_; }

std::optional<std::string> foreign_business_refusal(const std::optional<std::string>& row_business,
                                                    const std::optional<std::string>& expected) {
    if (!row_business || !expected || *row_business == *expected) return std::nullopt;
    return fmt::format("the row belongs to business {}, not to this till's business {}", *row_business, *expected);
}

}  // namespace plivon::sync::pull::rows
