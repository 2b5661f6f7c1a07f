#pragma once
// What a JSON record may say about its keys, beyond its described fields.
//
// A record is a plain struct described with BOOST_DESCRIBE_STRUCT. Optional
// static members refine how it is read and written:
//   static constexpr std::array<std::string_view, N> json_omit_if_absent
//       keys left out of the written object when their optional is empty;
//   static constexpr std::array<std::string_view, N> json_defaulted
//       keys that take the field's default value when absent (null is still
//       a type error for a non-optional field);
//   static constexpr std::array<std::pair<std::string_view, std::string_view>, N> json_aliases
//       alternative key names (alias, key) that fill the same field;
//   static constexpr std::array<std::pair<std::string_view, std::string_view>, N> json_rename
//       (field name, key) where the key differs from the field name;
//   static constexpr std::string_view json_name
//       the record's name in error texts, when it differs from the type name.
// A field whose name ends in '_' (a C++ keyword such as `default_`) is keyed
// without the underscore.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/core/type_name.hpp>

namespace plivon::json {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
std::string_view record_key(std::string_view field_name) {
    if constexpr (requires { T::json_rename; }) {
        for (const auto& [field, key] : T::json_rename) {
            if (field == field_name) return key;
        }
    }
    if (!field_name.empty() && field_name.back() == '_') field_name.remove_suffix(1);
    return field_name;
}

template <typename T>
bool record_omits_if_absent(std::string_view key) {
    if constexpr (requires { T::json_omit_if_absent; }) {
        for (std::string_view k : T::json_omit_if_absent) {
            if (k == key) return true;
        }
    }
    return false;
}

template <typename T>
bool record_defaulted(std::string_view key) {
    if constexpr (requires { T::json_defaulted; }) {
        for (std::string_view k : T::json_defaulted) {
            if (k == key) return true;
        }
    }
    return false;
}

// The key an alias stands for, or the key itself.
template <typename T>
std::string_view record_canonical_key(std::string_view key) {
    if constexpr (requires { T::json_aliases; }) {
        for (const auto& [alias, canonical] : T::json_aliases) {
            if (alias == key) return canonical;
        }
    }
    return key;
}

template <typename T>
const std::string& record_name() {
    static const std::string name = [] {
        if constexpr (requires { T::json_name; }) {
            return std::string(T::json_name);
        } else {
            std::string full = boost::core::type_name<T>();
            const auto colons = full.rfind("::");
            return colons == std::string::npos ? full : full.substr(colons + 2);
        }
    }();
    return name;
}

}  // namespace plivon::json
