#pragma once
// The statements of a cloud record's merge, made from its description
// (cloud_record.hpp): the column list, the values and the SET list of the
// pull's newer-wins upsert and of the outlet snapshot's replace, and the
// binds of the record in the one order both follow. The owner writes what is
// its table's rule around them (the conflict target, a WHERE such as
// `pulled_row_wins`, the guard before a replace), once, in its merge:
//
//   static const auto sql = common::newer_upsert<CloudItem>({.table = "items", .tail = pulled_row_wins("items")});
//   auto done = common::upsert_row(conn, sql, item);
//
// A statement's text is made once, where its merge first runs (a static),
// so a merge prepares it once per connection as any fixed text. Its column
// names come from the record's description alone, never from a row.
//
// Parameters are numbered: the record's columns that the mode writes, in the
// record's order (?1...), then the presence of each column carried only when
// present (a flag, 1 when the row had its key). In the SQL of a description
// or of a shape, `:field` stands for that field's parameter.

#include <cstddef>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "areas/common/cloud_record.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::common {

// A statement of a record's merge in one mode: its text, whose parameters
// are the record's columns as that mode binds them.
template <class Record, outbox::MergeMode Mode>
struct CloudSql {
    std::string text;
};

// What a statement is made of besides the record's columns.
struct CloudShape {
    std::string_view table;
    // What follows ON CONFLICT: the target, in its parentheses, and the
    // WHERE of a partial index; empty: the record's key, "(id)".
    std::string_view conflict = {};
    // What follows the SET list (or the DO NOTHING): a WHERE of the table's
    // rule, in which `:field` stands for a field's value.
    std::string_view tail = {};
    // One field stored under another column's name (field, column), where
    // one record fills several tables.
    std::string_view renamed_field = {};
    std::string_view renamed_column = {};
};

namespace detail {

// Whether a mode binds the column's value.
constexpr bool binds_value(const CloudColumn& c, outbox::MergeMode mode) {
    if (!c.stored) return false;
    if (mode == outbox::MergeMode::newer) return true;
    return c.replace == CloudReplace::write || c.replace == CloudReplace::when_present;
}

// Whether a mode binds the column's presence.
constexpr bool binds_presence(const CloudColumn& c, outbox::MergeMode mode) {
    if (!c.stored) return false;
    return mode == outbox::MergeMode::newer ? c.newer == CloudNewer::when_present
                                            : c.replace == CloudReplace::when_present;
}

template <class Record, outbox::MergeMode Mode>
struct ValueBound {
    template <class D>
    using fn = std::bool_constant<binds_value(cloud_column<Record>(D::name), Mode)>;
};
template <class Record, outbox::MergeMode Mode>
struct PresenceBound {
    template <class D>
    using fn = std::bool_constant<binds_presence(cloud_column<Record>(D::name), Mode)>;
};

template <class Record, outbox::MergeMode Mode>
using bound_values = boost::mp11::mp_copy_if_q<cloud_fields<Record>, ValueBound<Record, Mode>>;
template <class Record, outbox::MergeMode Mode>
using bound_presences = boost::mp11::mp_copy_if_q<cloud_fields<Record>, PresenceBound<Record, Mode>>;

template <class>
using presence_flag = bool;

template <class Record, template <class...> class L, class... Value, class... Presence>
auto binds_of(const Record& r, L<Value...>, L<Presence...>) {
    return std::tuple<const std::remove_cvref_t<decltype(r.*Value::pointer)>&..., presence_flag<Presence>...>(
        r.*Value::pointer..., r.present.has(cloud_field_index<Record>(Presence::name))...);
}

// One column of a statement being made.
struct PlannedColumn {
    std::string_view field;
    std::string column;
    CloudColumn traits;
    bool key = false;
    int value = 0;     // its value's parameter; 0: the mode does not bind it
    int presence = 0;  // its presence's parameter; 0: none
};

struct Plan {
    std::string_view table;
    std::vector<PlannedColumn> columns;
};

// The record's columns as the mode binds them, numbered.
template <class Record, outbox::MergeMode Mode>
Plan plan_of(const CloudShape& shape) {
    static_assert(cloud_record_holds<Record>(), "a column of the record's description names no column of it");
    Plan plan{shape.table, {}};
    int next = 0;
    boost::mp11::mp_for_each<cloud_fields<Record>>([&](auto d) {
        using D = decltype(d);
        constexpr CloudColumn c = cloud_column<Record>(D::name);
        PlannedColumn p{c.field, std::string(c.field), c};
        if (!shape.renamed_field.empty() && c.field == shape.renamed_field) p.column = shape.renamed_column;
        for (std::string_view key : cloud_key_of<Record>()) p.key = p.key || key == c.field;
        if (binds_value(c, Mode)) p.value = ++next;
        plan.columns.push_back(std::move(p));
    });
    for (PlannedColumn& p : plan.columns) {
        if (binds_presence(p.traits, Mode)) p.presence = ++next;
    }
    return plan;
}

// The SQL with each `:field` outside its quoted literals made that field's
// parameter; a field the statement does not bind is a fault of its merge.
std::string with_parameters(std::string_view sql, const Plan& plan);

// The pieces of a statement.
std::string column_list(const Plan& plan);
std::string value_list(const Plan& plan);
std::string conflict_target(const Plan& plan, const CloudShape& shape);
// "<column> = <what a newer row sets it to>, ..." (`excluded.` the row's).
std::string newer_set_list(const Plan& plan);
// "<column> = <what the replace sets it to>, ...".
std::string replace_set_list(const Plan& plan);
// "<column> = <the row's value>, ..." for an UPDATE.
std::string update_set_list(const Plan& plan);

std::string insert_head(const Plan& plan, bool or_replace);

}  // namespace detail

// INSERT ... ON CONFLICT ... DO UPDATE SET <what a newer row changes><tail>.
template <class Record>
CloudSql<Record, outbox::MergeMode::newer> newer_upsert(const CloudShape& shape) {
    const auto plan = detail::plan_of<Record, outbox::MergeMode::newer>(shape);
    return {detail::insert_head(plan, false) + " ON CONFLICT" + detail::conflict_target(plan, shape) +
            " DO UPDATE SET " + detail::newer_set_list(plan) + detail::with_parameters(shape.tail, plan)};
}

// INSERT ... ON CONFLICT ... DO NOTHING<tail>: a row held here stays as it is.
template <class Record>
CloudSql<Record, outbox::MergeMode::newer> newer_insert(const CloudShape& shape) {
    const auto plan = detail::plan_of<Record, outbox::MergeMode::newer>(shape);
    return {detail::insert_head(plan, false) + " ON CONFLICT" + detail::conflict_target(plan, shape) + " DO NOTHING" +
            detail::with_parameters(shape.tail, plan)};
}

// UPDATE <table> SET <what a newer row changes, to its values><tail>: the
// tail's WHERE names the row (by `:id`, say).
template <class Record>
CloudSql<Record, outbox::MergeMode::newer> newer_update(const CloudShape& shape) {
    const auto plan = detail::plan_of<Record, outbox::MergeMode::newer>(shape);
    return {"UPDATE " + std::string(shape.table) + " SET " + detail::update_set_list(plan) +
            detail::with_parameters(shape.tail, plan)};
}

// INSERT ... ON CONFLICT ... DO UPDATE SET <every column the snapshot
// writes>: the row held here is updated in place (its delete triggers and
// its children's cascades do not run).
template <class Record>
CloudSql<Record, outbox::MergeMode::replace> replace_upsert(const CloudShape& shape) {
    const auto plan = detail::plan_of<Record, outbox::MergeMode::replace>(shape);
    return {detail::insert_head(plan, false) + " ON CONFLICT" + detail::conflict_target(plan, shape) +
            " DO UPDATE SET " + detail::replace_set_list(plan) + detail::with_parameters(shape.tail, plan)};
}

// INSERT OR REPLACE: the row held here goes and the snapshot's takes its
// place, a column the snapshot does not write taking the table's default.
template <class Record>
CloudSql<Record, outbox::MergeMode::replace> replace_insert(const CloudShape& shape) {
    const auto plan = detail::plan_of<Record, outbox::MergeMode::replace>(shape);
    for (const auto& c : plan.columns) {
        if (c.presence != 0) throw std::logic_error("a replaced row cannot keep a column: " + c.column);
    }
    return {detail::insert_head(plan, true) + detail::with_parameters(shape.tail, plan)};
}

// The record's values (and presences) in the order of the mode's statements.
template <outbox::MergeMode Mode, class Record>
auto cloud_binds(const Record& r) {
    return detail::binds_of(r, detail::bound_values<Record, Mode>{}, detail::bound_presences<Record, Mode>{});
}

// Runs one of the statements for a record.
template <class Record, outbox::MergeMode Mode>
std::expected<db::Connection::Upserted, db::DbError> upsert_row(db::Connection& conn, const CloudSql<Record, Mode>& sql,
                                                                const Record& r) {
    return std::apply([&](const auto&... values) { return conn.upsert(sql.text, values...); }, cloud_binds<Mode>(r));
}
template <class Record, outbox::MergeMode Mode>
std::expected<std::int64_t, db::DbError> execute_row(db::Connection& conn, const CloudSql<Record, Mode>& sql,
                                                     const Record& r) {
    return std::apply([&](const auto&... values) { return conn.execute(sql.text, values...); }, cloud_binds<Mode>(r));
}
// The same, for a write whose count of rows does not matter (a replace).
template <class Record, outbox::MergeMode Mode>
std::expected<void, db::DbError> write_row(db::Connection& conn, const CloudSql<Record, Mode>& sql, const Record& r) {
    if (auto done = execute_row(conn, sql, r); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace plivon::common
