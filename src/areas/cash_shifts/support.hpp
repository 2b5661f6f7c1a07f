#pragma once
// Pieces the drawer services of this area share among their files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/cash_shifts/service.hpp"
#include "db/connection.hpp"

namespace plivon::cash_shifts {

namespace detail {
template <class T, bool all, std::size_t... I>
auto query_binds_seq(db::Connection& conn, std::string_view sql, const std::vector<std::string>& b,
                     std::index_sequence<I...>) {
    if constexpr (all) {
        return conn.query_all<T>(sql, b[I]...);
    } else {
        return conn.query_one<T>(sql, b[I]...);
    }
}

// A statement whose binds are known only at run time: two to five texts of
// a filter built by branch (never "? IS NULL OR").
template <class T, bool all>
auto query_binds(db::Connection& conn, std::string_view sql, const std::vector<std::string>& b)
    -> decltype(query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<2>{})) {
    switch (b.size()) {
        case 2: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<2>{});
        case 3: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<3>{});
        case 4: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<4>{});
        case 5: return query_binds_seq<T, all>(conn, sql, b, std::make_index_sequence<5>{});
        default: return std::unexpected(db::DbError::bind("a drawer filter binds two to five values"));
    }
}
}  // namespace detail

template <class T>
std::expected<std::optional<T>, db::DbError> query_binds_one(db::Connection& conn, std::string_view sql,
                                                             const std::vector<std::string>& binds) {
    return detail::query_binds<T, false>(conn, sql, binds);
}
template <class T>
std::expected<std::vector<T>, db::DbError> query_binds_all(db::Connection& conn, std::string_view sql,
                                                           const std::vector<std::string>& binds) {
    return detail::query_binds<T, true>(conn, sql, binds);
}

}  // namespace plivon::cash_shifts
