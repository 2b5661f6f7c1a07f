#pragma once
// What a cloud record's description (areas/common/cloud_record.hpp) makes on
// this side: the reading of a row as the pull reads it, every column by the
// rules of reader.hpp under its key, in the record's order (so the first
// text out of bounds is the same one whatever the row holds), a value the
// row lacks leaving the field's default; and the columns that reading
// leaves empty, which the pull's precheck holds against the table's NOT
// NULL columns. A converter (convert.hpp) starts from the first and says
// where its path stores something else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "areas/common/cloud_record.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {

// A column that a pulled row's reading leaves empty (NULL) when the row
// lacks its key or gives it as another JSON kind than this one.
struct NullableColumn {
    enum class Kind { text, real, integer, boolean };
    std::string_view column;
    std::string_view key;  // the row's
    Kind kind;
};

namespace detail {

template <class T>
struct optional_of {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct optional_of<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

// The value under the key (or its second key) as a column of this kind reads it.
template <common::CloudRead read, class Value>
std::optional<Value> read_value(Reader& r, std::string_view key, std::string_view also) {
    using common::CloudRead;
    if constexpr (read == CloudRead::typed) {
        if constexpr (std::is_same_v<Value, std::string>) {
            return also.empty() ? r.text(key) : r.text(key, also);
        } else if constexpr (std::is_same_v<Value, bool>) {
            return also.empty() ? r.flag(key) : r.flag(key, also);
        } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            return also.empty() ? r.integer(key) : r.integer(key, also);
        } else {
            static_assert(std::is_same_v<Value, double>, "a cloud column is a text, a flag, an integer or a number");
            if (auto n = r.number(key); n || also.empty()) return n;
            return r.number(also);
        }
    } else if constexpr (read == CloudRead::lenient_flag) {
        static_assert(std::is_same_v<Value, bool>, "a lenient flag is a flag");
        return also.empty() ? r.lenient_flag(key) : r.lenient_flag(key, also);
    } else {
        static_assert(std::is_same_v<Value, std::string>, "a text of the row is read into a text");
        if constexpr (read == CloudRead::nonempty_text) return r.nonempty_text(key);
        if constexpr (read == CloudRead::json_text) return r.json_text(key);
        if constexpr (read == CloudRead::serialised) return r.serialised(key);
    }
}

// Notes that the row had the column's key. A call that depends on the
// column, so that a record without columns carried only when present need
// not hold their presence.
template <class D, class Record>
void note_present(Record& out) {
    out.present.set(common::cloud_field_index<Record>(D::name));
}

template <class Record, class D>
consteval bool reads_nullable() {
    constexpr common::CloudColumn c = common::cloud_column<Record>(D::name);
    using Field = std::remove_cvref_t<decltype(std::declval<Record&>().*D::pointer)>;
    return c.stored && c.read == common::CloudRead::typed && c.also.empty() && optional_of<Field>::optional;
}

template <class Record>
struct ReadsNullable {
    template <class D>
    using fn = std::bool_constant<reads_nullable<Record, D>()>;
};

template <class Value>
consteval NullableColumn::Kind kind_of() {
    if constexpr (std::is_same_v<Value, std::string>) return NullableColumn::Kind::text;
    if constexpr (std::is_same_v<Value, bool>) return NullableColumn::Kind::boolean;
    if constexpr (std::is_same_v<Value, std::int64_t>) return NullableColumn::Kind::integer;
    return NullableColumn::Kind::real;
}

template <class Record, template <class...> class L, class... D>
consteval auto nullable_array(L<D...>) {
    return std::array<NullableColumn, sizeof...(D)>{NullableColumn{
        std::string_view(D::name), common::cloud_column<Record>(D::name).key,
        kind_of<typename optional_of<std::remove_cvref_t<decltype(std::declval<Record&>().*D::pointer)>>::type>()}...};
}

}  // namespace detail

// The row as the pull reads it: every column the record's description
// reads, and the presence of those carried only when present. `by_hand(field,
// record)` reads each column the description does not (CloudRead::none), in
// its place among the others.
template <class Record, class ByHand>
Record read_columns(Reader& r, ByHand&& by_hand) {
    static_assert(common::cloud_record_holds<Record>(), "a column of the record's description names no column of it");
    Record out;
    boost::mp11::mp_for_each<common::cloud_fields<Record>>([&](auto d) {
        using D = decltype(d);
        constexpr common::CloudColumn c = common::cloud_column<Record>(D::name);
        auto& field = out.*D::pointer;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (c.read == common::CloudRead::none) {
            by_hand(c.field, out);
        } else {
            auto value = detail::read_value<c.read, typename detail::optional_of<Field>::type>(r, c.key, c.also);
            if constexpr (detail::optional_of<Field>::optional) {
                field = std::move(value);
            } else if (value) {
                field = std::move(*value);
            }
        }
        if constexpr (common::carried_when_present(c)) {
            if (r.present(c.key)) detail::note_present<D>(out);
        }
    });
    return out;
}

template <class Record>
Record read_columns(Reader& r) {
    return read_columns<Record>(r, [](std::string_view, Record&) {});
}

// The columns the reading leaves empty when the row lacks them (or gives
// them as another kind), in the record's order: those read by their type
// from one key into an optional field. A converter that fills one of them on
// the pull's path is not prechecked.
template <class Record>
inline constexpr auto nullable_columns = detail::nullable_array<Record>(
    boost::mp11::mp_copy_if_q<common::cloud_fields<Record>, detail::ReadsNullable<Record>>{});

}  // namespace plivon::sync::cloud_rows
