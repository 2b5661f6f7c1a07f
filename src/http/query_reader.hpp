#pragma once
// Reading a URL query string into a record of filters.
//
// Pairs are split as HTML forms do (a '+' is a space, escapes are decoded,
// bad UTF-8 becomes U+FFFD). Keys match field names exactly; unknown keys are
// skipped unread. A key given twice, a required field that never came, or a
// value that does not convert ends reading with a message.
//
// Field types: std::optional<std::string> (any value, "" included),
// std::optional<std::uint32_t>, std::optional<std::int64_t>,
// std::optional<bool> ("true"/"false" only), and the same without optional
// for a required field.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace plivon::http {

// The decoded pairs of a query, in order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// Every key with its last value; the live-updates socket reads its query so.
std::map<std::string, std::string> query_to_map(std::string_view query);

namespace query_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
std::expected<bool, std::string> parse_bool(std::string_view text);

template <typename V>
std::expected<V, std::string> convert(std::string_view text) {
    if constexpr (std::is_same_v<V, std::string>) return std::string(text);
    else if constexpr (std::is_same_v<V, std::uint32_t>) return parse_u32(text);
    else if constexpr (std::is_same_v<V, std::int64_t>) return parse_i64(text);
    else if constexpr (std::is_same_v<V, bool>) return parse_bool(text);
    else static_assert(sizeof(V) == 0, "unsupported query field type");
}

}  // namespace query_detail

template <typename T>
std::expected<T, std::string> read_query(std::string_view query) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::size_t N = boost::mp11::mp_size<Members>::value;
    T out{};
    bool seen[N > 0 ? N : 1] = {};
    std::optional<std::string> problem;
    for (const auto& [key, value] : parse_query_pairs(query)) {
        std::size_t index = 0;
        boost::mp11::mp_for_each<Members>([&](auto member) {
            const std::size_t i = index++;
            if (problem || key != member.name) return;
            if (seen[i]) {
                problem = "duplicate field `" + std::string(member.name) + "`";
                return;
            }
            seen[i] = true;
            using F = std::remove_cvref_t<decltype(out.*member.pointer)>;
            if constexpr (query_detail::is_optional<F>::value) {
                auto converted = query_detail::convert<typename F::value_type>(value);
                if (!converted) problem = converted.error();
                else out.*member.pointer = std::move(*converted);
            } else {
                auto converted = query_detail::convert<F>(value);
                if (!converted) problem = converted.error();
                else out.*member.pointer = std::move(*converted);
            }
        });
        if (problem) return std::unexpected(*problem);
    }
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        const std::size_t i = index++;
        using F = std::remove_cvref_t<decltype(out.*member.pointer)>;
        if constexpr (!query_detail::is_optional<F>::value) {
            if (!problem && !seen[i]) problem = "missing field `" + std::string(member.name) + "`";
        }
    });
    if (problem) return std::unexpected(*problem);
    return out;
}

}  // namespace plivon::http
