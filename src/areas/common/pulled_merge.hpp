#pragma once
// The merge of a row pulled from the cloud, shared by the owners of every
// pulled table: one insert whose conflict clause updates the listed columns
// only when the pulled row wins over the local one. It wins when
//  - its `updated_at` is later. Both times are read by SQLite's date
//    functions and compared at millisecond precision, so "T"/"Z" and
//    blank-separated forms of one instant are equal and offsets are applied;
//    a time that cannot be read on either side never updates the local row;
//  - and the local row belongs to the same business. One server can hold
//    several businesses, and an id the cloud sends may already be held by
//    another of them: a pulled row never changes another business's row.
//    A table keyed on its own `id` carries `business_id`; a per-outlet
//    override, keyed on its parent's id and the outlet's, has its business
//    through them (the parent row and the outlet must be of one business).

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

// The later of two times, as the merge compares them: "<incoming> > <local>".
inline std::string pulled_time_is_later(std::string_view incoming, std::string_view local) {
    return fmt::format("strftime('%Y-%m-%d %H:%M:%f', {}) > strftime('%Y-%m-%d %H:%M:%f', {})", incoming, local);
}

// Where a pulled table's rows say which business they belong to.
struct PulledBusiness {
    // Empty: the table's own `business_id` column. Otherwise the row is
    // keyed on (<parent_key>, outlet_id) and its business is that of the
    // parent row in <parent_table> and of the outlet.
    std::string_view parent_table = {};
    std::string_view parent_key = {};
};

// The condition under which the local row of <table> may take the pulled
// one's values, when only the business guard applies (a merge with a rule
// of its own instead of the newer-wins one).
inline std::string pulled_row_same_business(std::string_view table, PulledBusiness business = {}) {
    if (business.parent_table.empty()) return fmt::format("{0}.business_id = excluded.business_id", table);
    return fmt::format(
        "(SELECT business_id FROM {0} WHERE id = excluded.{1}) = (SELECT business_id FROM outlets WHERE id = "
        "excluded.outlet_id)",
        business.parent_table, business.parent_key);
}

// " WHERE <the pulled row wins over the local row of <table>>", for the end
// of an ON CONFLICT ... DO UPDATE clause.
inline std::string pulled_row_wins(std::string_view table, PulledBusiness business = {}) {
    return fmt::format(" WHERE {} AND {}",
                       pulled_time_is_later("excluded.updated_at", fmt::format("{}.updated_at", table)),
                       pulled_row_same_business(table, business));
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
