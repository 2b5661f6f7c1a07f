#include "sync/pull/precheck.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/error.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/reader.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/convert.hpp"

namespace plivon::sync::pull {
namespace {

using cloud_rows::NullableColumn;

// The prechecked row of the registry for the key, if any.
const cloud_rows::CloudRowKind* prechecked_kind(std::string_view entity_key) {
    const auto* kind = cloud_rows::pulled_kind(entity_key);
    return kind != nullptr && !kind->not_null.empty() ? kind : nullptr;
}

// Whether the arm binds the column NULL from this row: the row lacks the
// key, or gives it as another JSON kind than the column takes.
bool binds_null(const nlohmann::json& row, const NullableColumn& column) {
    const nlohmann::json* v = member(row, column.key);
    if (v == nullptr) return true;
    switch (column.kind) {
        case NullableColumn::Kind::text: return !v->is_string();
        case NullableColumn::Kind::real: return !v->is_number();
        case NullableColumn::Kind::integer: return !cloud_rows::integer_of(row, column.key).has_value();
        case NullableColumn::Kind::boolean: return !v->is_boolean();
    }
    return false;
}

// Whether every text of the row is within the bounds the arms hold values
// to: a row with one that is not fails on it in its arm, first.
bool texts_within_bounds(const nlohmann::json& row) {
    for (const auto& [key, value] : row.items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > cloud_rows::kMaxTextBytes || !base::is_valid_utf8(text)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> prechecked_table(std::string_view entity_key) {
    if (const auto* kind = prechecked_kind(entity_key)) return kind->table;
    return std::nullopt;
}

std::optional<std::string> precheck_row(std::string_view entity_key, const nlohmann::json& row,
                                        const RowPrecheck& context) {
    const auto* kind = prechecked_kind(entity_key);
    if (kind == nullptr) return std::nullopt;
    // In the order the arm checks.
    if (!cloud_rows::text_of(row, "id")) return std::string("the row has no string \"id\"");
    if (!texts_within_bounds(row)) return std::nullopt;
    if (auto refused = cloud_rows::foreign_business_refusal(cloud_rows::text_of(row, "business_id"),
                                                            context.business)) {
        return refused;
    }
    auto columns = context.not_null.find(kind->table);
    if (columns == context.not_null.end()) return std::nullopt;
    // The database checks a row's NOT NULL columns in the table's order and
    // names the first that fails.
    for (const auto& column : columns->second) {
        for (const NullableColumn& value : kind->not_null) {
            if (value.column != column) continue;
            if (binds_null(row, value)) {
                return db::DbError::database(SQLITE_CONSTRAINT_NOTNULL,
                                             fmt::format("NOT NULL constraint failed: {}.{}", kind->table, column))
                    .text();
            }
            break;
        }
    }
    return std::nullopt;
}

}  // namespace plivon::sync::pull
