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

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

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

// The business of the row of <table> (a synced table keyed on `id`) held
// under `id`: none when no row is held; a held row without a business
// gives an empty optional inside.
std::expected<std::optional<std::optional<std::string>>, db::DbError> held_business(db::Connection& conn,
                                                                                    std::string_view table,
                                                                                    std::string_view id);

// What a newer-wins upsert of a row of <table> did. A row it left alone is
// refused as another business's when that business holds the id, else
// skipped (the row held here is as new or newer, or a rule of the table kept
// it); only then is the table read.
std::expected<outbox::Merged, db::DbError> newer_outcome(db::Connection& conn, db::Connection::Upserted done,
                                                         std::string_view table, const std::optional<std::string>& id,
                                                         const std::optional<std::string>& business);

// What a newer-wins upsert did, `done` being its answer (see newer_outcome).
inline std::expected<outbox::Merged, db::DbError> newer_merged(
    db::Connection& conn, std::string_view table, const std::optional<std::string>& id,
    const std::optional<std::string>& business, const std::expected<db::Connection::Upserted, db::DbError>& done) {
    if (!done) return std::unexpected(done.error());
    return newer_outcome(conn, *done, table, id, business);
}

// The refusal of a replace that writes under `business` the row of <table>
// held under `id`, or a row naming that one as its parent: none when no row
// is held there, or it is the business's own.
std::expected<std::optional<outbox::Merged>, db::DbError> replace_refusal(db::Connection& conn, std::string_view table,
                                                                          std::string_view id,
                                                                          std::string_view business);

// A row that a replaced row names (its item, its outlet), checked when the
// id is given.
struct NamedRow {
    std::string_view table;
    const std::optional<std::string>& id;
};

// A replace of the row of <table> under `id`, whatever either's time says,
// unless another business holds that id or one of the rows it names: `write`
// runs only then, and the answer says whether a row was held (updated) or
// not (inserted).
template <class Write>
std::expected<outbox::Merged, db::DbError> replace_guarded(db::Connection& conn, std::string_view table,
                                                           std::string_view id, std::string_view business,
                                                           std::initializer_list<NamedRow> named, Write&& write) {
    auto held = held_business(conn, table, id);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held && **held && ***held != business) return outbox::Merged::refused(table, std::string(id));
    for (const NamedRow& row : named) {
        if (!row.id) continue;
        auto refused = replace_refusal(conn, row.table, *row.id, business);
        if (!refused) return std::unexpected(std::move(refused.error()));
        if (*refused) return **refused;
    }
    if (auto done = write(); !done) return std::unexpected(std::move(done.error()));
    return outbox::Merged::of(held->has_value() ? outbox::Merged::Change::updated : outbox::Merged::Change::inserted);
}

}  // namespace plivon::common
