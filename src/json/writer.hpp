#pragma once
// Compact JSON writing.
//
// Records (structs described with BOOST_DESCRIBE_STRUCT) are written with
// their keys in declared order, a described base's keys first; an empty std::optional is written as null
// unless the record lists the key in `json_omit_if_absent`. Generic objects
// (nlohmann::json) come out with their keys in ascending byte order.
// Reals use the shortest text that reads back to the same double, always with
// a fractional part or an exponent ("120.0", "0.1", "1e16", "1e-7"); NaN and
// the infinities are written as null.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <nlohmann/json.hpp>

#include "json/record_traits.hpp"

namespace plivon::json {

void write_f64(std::string& out, double value);
void write_string(std::string& out, std::string_view text);
void write_value(std::string& out, const nlohmann::json& value);
void write_value(std::string& out, const nlohmann::ordered_json& value);

// The text of a double as written in JSON ("12.0", "0.1", "1e16").
std::string format_f64(double value);

template <typename T>
void write(std::string& out, const T& value);

namespace detail {

template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
void write_record(std::string& out, const T& record) {
    // A described base's fields come first, so a record that extends another
    // is written as one flat object.
    using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    out.push_back('{');
    bool first = true;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        const auto& field = record.*member.pointer;
        const std::string_view key = record_key<T>(member.name);
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (is_optional<F>::value) {
            if (!field && record_omits_if_absent<T>(key)) return;
        }
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write(out, field);
    });
    out.push_back('}');
}

}  // namespace detail

template <typename T>
void write(std::string& out, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (std::is_integral_v<V>) {
        char buf[24];
        auto* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        out.append(buf, end);
    } else if constexpr (std::is_floating_point_v<V>) {
        write_f64(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        write_string(out, std::string_view(value));
    } else if constexpr (std::is_same_v<V, nlohmann::json> || std::is_same_v<V, nlohmann::ordered_json>) {
        write_value(out, value);
    } else if constexpr (is_optional<V>::value) {
        if (value) {
            write(out, *value);
        } else {
            out.append("null");
        }
    } else if constexpr (is_vector<V>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write(out, element);
        }
        out.push_back(']');
    } else if constexpr (detail::is_string_map<V>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : value) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            write(out, v);
        }
        out.push_back('}');
    } else if constexpr (boost::describe::has_describe_members<V>::value) {
        detail::write_record(out, value);
    } else {
        static_assert(sizeof(V) == 0, "type cannot be written as JSON");
    }
}

template <typename T>
std::string to_json(const T& value) {
    std::string out;
    out.reserve(128);
    write(out, value);
    return out;
}

}  // namespace plivon::json
