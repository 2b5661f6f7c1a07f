#pragma once
// The merge of a row pulled from the cloud, shared by the owners of the
// pulled tables: one insert whose conflict clause updates the listed columns
// only when the incoming `updated_at` is later. Both times are read by
// SQLite's date functions and compared at millisecond precision, so "T"/"Z"
// and blank-separated forms of one instant are equal and offsets are applied;
// a time that cannot be read on either side never updates the local row.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::common {

// " WHERE <incoming updated_at> > <table>.updated_at", for the end of an
// ON CONFLICT ... DO UPDATE clause.
inline std::string pulled_row_is_newer(std::string_view table) {
    return fmt::format(
        " WHERE strftime('%Y-%m-%d %H:%M:%f', excluded.updated_at) > strftime('%Y-%m-%d %H:%M:%f', {}.updated_at)",
        table);
}

// Runs the statement once with the values bound in order.
template <std::size_t N>
std::expected<void, db::DbError> run_pulled_merge(db::Connection& conn, const std::string& sql,
                                                  const std::array<db::SqlValue, N>& values) {
    auto r = conn.execute_values(sql, values);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace plivon::common
