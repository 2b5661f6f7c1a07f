#pragma once
// A record of a row the cloud sends (a `Cloud*` record of its owning area),
// declared once: its columns, in order, with their types and defaults, and
// beside them the few columns that are read or written otherwise than the
// rule. From that one description come the record's converter (how the pull
// reads a row: sync/cloud_rows/columns.hpp), both of its owner's merge
// statements with their binds in one order (cloud_statement.hpp) and the
// pull's NOT NULL precheck.
//
//   struct CloudItem {
//       // clang-format off
//       PLIVON_CLOUD_COLUMNS(CloudItem,
//           (std::optional<std::string>, id)
//           (std::string, unit, "pcs")
//       )
//       // clang-format on
//       static constexpr common::CloudColumn cloud_columns[] = {{.field = "unit", .key = "uom"}};
//   };
//
// An entry is (type, name) or (type, name, default); its type holds no comma
// (at most 52 columns, Boost.Describe's bound). The field is the table's
// column of that name. A plain column needs nothing more:
//  - the pull reads it under its own name, by its type (reader.hpp: a text,
//    a flag, an integer, a number); a value the row lacks, or gives as
//    another kind, is none for an optional field and the default otherwise;
//  - a newer pulled row sets it to the row's value; a newer row never
//    changes the row's key (`cloud_key`, by default "id"), its business or
//    its creation time;
//  - the outlet snapshot's replace writes it.
// `cloud_columns` names the columns that differ (a field named there that
// the record does not declare fails the build), and `cloud_key` the key
// columns where they are not "id". A record with a column carried only when
// the row has its key holds a `common::CloudPresence present;` that the
// converter fills.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/comparison/equal.hpp>
#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/size.hpp>

// The record's members, each `type name = default;` (or value-initialised),
// and their description.
// clang-format off
#define PLIVON_CLOUD_COLUMNS(Record, columns)                                                        \
    BOOST_PP_SEQ_FOR_EACH(PLIVON_CLOUD_COLUMNS_MEMBER, ~, BOOST_PP_VARIADIC_SEQ_TO_SEQ(columns))     \
    BOOST_DESCRIBE_CLASS(Record, (), (BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(                       \
        PLIVON_CLOUD_COLUMNS_NAME, ~, BOOST_PP_VARIADIC_SEQ_TO_SEQ(columns)))), (), ())
#define PLIVON_CLOUD_COLUMNS_MEMBER(r, data, column)                                                 \
    BOOST_PP_TUPLE_ELEM(0, column) BOOST_PP_TUPLE_ELEM(1, column)                                    \
    BOOST_PP_IIF(BOOST_PP_EQUAL(BOOST_PP_TUPLE_SIZE(column), 3), PLIVON_CLOUD_COLUMNS_DEFAULT,       \
                 PLIVON_CLOUD_COLUMNS_VALUE_INIT)(column);
#define PLIVON_CLOUD_COLUMNS_DEFAULT(column) = BOOST_PP_TUPLE_ELEM(2, column)
#define PLIVON_CLOUD_COLUMNS_VALUE_INIT(column) = {}
#define PLIVON_CLOUD_COLUMNS_NAME(s, data, column) BOOST_PP_TUPLE_ELEM(1, column)
// clang-format on

namespace plivon::common {

// How the pull reads a column from the cloud's row (sync/cloud_rows/reader.hpp).
enum class CloudRead {
    typed,          // by the field's type: a text, a flag, an integer, a number
    nonempty_text,  // a text that is not empty
    json_text,      // a JSON string as it stands, any other value but null as its JSON text
    serialised,     // any value but null as its JSON text, a string in its quotes
    lenient_flag,   // a boolean, else an integer (true unless 0)
    none,           // not read from the row: the converter sets it
};

// What a newer pulled row does to the column of the row held here.
enum class CloudNewer {
    update,        // takes the row's value
    keep,          // stays as held
    when_present,  // takes the row's value when the row has the column's key (even null), else stays
};

// What the outlet snapshot's replace does to the column.
enum class CloudReplace {
    write,          // writes the row's value
    omit,           // not written: a new row takes the table's default, a row held here keeps its value
    table_default,  // not written, and a row held here takes the table's default too (its time of change)
    clear,          // NULL, on a new row and on one held here (the snapshot holds live rows)
    when_present,   // writes the row's value when the row has the column's key (even null), else keeps it
};

// A column that differs from the rule.
struct CloudColumn {
    std::string_view field;
    std::string_view key = {};   // the row's key; empty: the field's name
    std::string_view also = {};  // a second key, read when the first holds no value of the column's kind
    CloudRead read = CloudRead::typed;
    CloudNewer newer = CloudNewer::update;
    // What a newer row sets the column to, in place of the row's value
    // (SQL over `excluded.` and the table's own columns).
    std::string_view newer_sql = {};
    CloudReplace replace = CloudReplace::write;
    // The value a statement inserts, in place of the row's own (SQL in which
    // `:field` stands for a field's value).
    std::string_view value_sql = {};
    // False: a field of the record that no statement writes (the merge's
    // own use: a guard's business, say).
    bool stored = true;
};

// The columns a converter saw the row's key of, by their place in the
// record (a column carried only when present).
struct CloudPresence {
    std::uint64_t bits = 0;
    constexpr bool has(std::size_t index) const { return ((bits >> index) & 1U) != 0; }
    constexpr void set(std::size_t index) { bits |= std::uint64_t{1} << index; }
};

// The described columns of a record, in order.
template <class Record>
using cloud_fields = boost::describe::describe_members<Record, boost::describe::mod_public>;

template <class Record>
inline constexpr std::size_t cloud_field_count = boost::mp11::mp_size<cloud_fields<Record>>::value;

namespace detail {

template <template <class...> class L, class... D>
consteval auto field_names(L<D...>) {
    return std::array<std::string_view, sizeof...(D)>{std::string_view(D::name)...};
}

template <class Record>
consteval bool has_cloud_columns() {
    return requires { Record::cloud_columns; };
}

}  // namespace detail

// The names of a record's columns, in order.
template <class Record>
inline constexpr auto cloud_field_names = detail::field_names(cloud_fields<Record>{});

// The place of a field among the record's columns; the count when there is none.
template <class Record>
consteval std::size_t cloud_field_index(std::string_view field) {
    const auto& names = cloud_field_names<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == field) return i;
    }
    return names.size();
}

// The record's key columns.
template <class Record>
consteval auto cloud_key_of() {
    if constexpr (requires { Record::cloud_key; }) {
        std::array<std::string_view, std::size(Record::cloud_key)> key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = Record::cloud_key[i];
        return key;
    } else {
        return std::array<std::string_view, 1>{"id"};
    }
}

// The column as the record describes it: its entry of `cloud_columns`, or
// the rule's.
template <class Record>
consteval CloudColumn cloud_column(std::string_view field) {
    CloudColumn column{.field = field};
    if constexpr (detail::has_cloud_columns<Record>()) {
        for (const CloudColumn& c : Record::cloud_columns) {
            if (c.field == field) column = c;
        }
    }
    if (column.key.empty()) column.key = column.field;
    // The row's key, its business and its creation stay as first held.
    for (std::string_view key : cloud_key_of<Record>()) {
        if (key == field) column.newer = CloudNewer::keep;
    }
    if (field == "business_id" || field == "created_at") column.newer = CloudNewer::keep;
    return column;
}

// Whether a column is carried only when the row has its key, by one of the
// merges.
constexpr bool carried_when_present(const CloudColumn& c) {
    return c.stored && (c.newer == CloudNewer::when_present || c.replace == CloudReplace::when_present);
}

namespace detail {

constexpr bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every `:name` of an SQL text outside its quoted literals names a field.
template <class Record>
consteval bool names_fields(std::string_view sql) {
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\'') quoted = !quoted;
        if (quoted || sql[i] != ':' || i + 1 >= sql.size() || !is_name_char(sql[i + 1])) continue;
        std::size_t end = i + 1;
        while (end < sql.size() && is_name_char(sql[end])) ++end;
        if (cloud_field_index<Record>(sql.substr(i + 1, end - i - 1)) == cloud_field_count<Record>) return false;
        i = end - 1;
    }
    return true;
}

}  // namespace detail

// What the build holds a record's description to: every column its lists
// name is a column of the record, a record with columns carried only when
// present holds their presence, and every field a statement's SQL names is
// one of its columns.
template <class Record>
consteval bool cloud_record_holds() {
    static_assert(cloud_field_count<Record> > 0, "a cloud record declares its columns with PLIVON_CLOUD_COLUMNS");
    static_assert(cloud_field_count<Record> <= 64, "a cloud record's presence holds at most 64 columns");
    for (std::string_view key : cloud_key_of<Record>()) {
        if (cloud_field_index<Record>(key) == cloud_field_count<Record>) return false;
    }
    if constexpr (detail::has_cloud_columns<Record>()) {
        for (const CloudColumn& c : Record::cloud_columns) {
            if (cloud_field_index<Record>(c.field) == cloud_field_count<Record>) return false;
            if (!detail::names_fields<Record>(c.value_sql) || !detail::names_fields<Record>(c.newer_sql)) return false;
            if (carried_when_present(c) && !requires(Record r) { r.present.set(0); }) return false;
        }
    }
    return true;
}

}  // namespace plivon::common
