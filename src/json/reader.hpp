#pragma once
// Strict JSON reading into records.
//
// A record is a struct described with BOOST_DESCRIBE_STRUCT (see
// record_traits.hpp for the optional refinements). Reading follows these
// rules, which clients rely on for their error handling:
//   - keys match exactly; unknown keys are read and skipped;
//   - a required key that is absent gives "missing field `key`", a key given
//     twice "duplicate field `key`";
//   - an optional field (std::optional) may be absent or null;
//   - a record may also be given as an array of its values in field order;
//   - an integer is accepted where a number (double) is expected;
//   - reading stops at the end of the first complete value: what follows is
//     not examined;
//   - containers nest at most 128 deep.
// Every error carries the path of the value it concerns ("device_info.name")
// and the line and column where reading stopped.

#include <cstdint>
#include <expected>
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

enum class ErrorCategory { syntax, eof, data };

struct ReadError {
    ErrorCategory category = ErrorCategory::data;
    std::string message;  // without path or position
    std::string path;     // empty at the top level
    std::size_t line = 0;
    std::size_t column = 0;

    // "path: message at line L column C" (no path prefix at the top level).
    std::string to_string() const;
};

// The text of a double in error messages: positional, never an exponent, and
// with a fraction ("1.5", "100.0", "100000000000000000000.0").
std::string display_f64(double value);

class Reader {
public:
    explicit Reader(std::string_view text);

    // --- error state -----------------------------------------------------
    bool failed() const { return error_.has_value(); }
    const ReadError& error() const { return *error_; }
    ReadError take_error() { return std::move(*error_); }

    // Syntax or end-of-input error at the byte after the current one.
    void fail_peek(ErrorCategory category, std::string_view message);
    // Syntax error at the current position.
    void fail_here(ErrorCategory category, std::string_view message);
    // A data error (wrong type, missing field, ...) whose position is fixed
    // later, when the value that raised it has been read.
    void fail_data(std::string message);
    // Gives a pending data error the current position.
    void fix_position();

    // --- path tracking -----------------------------------------------------
    void push_key(std::string_view key);
    void push_index(std::size_t index);
    void pop_path();

    // --- low-level reading ------------------------------------------------
    // Skips white space and returns the next byte without consuming it.
    std::optional<unsigned char> peek_after_whitespace();
    void eat() { ++index_; }
    bool enter_container();  // false (and failed) past the nesting limit
    void leave_container() { ++remaining_depth_; }

    bool parse_string(std::string& out);                 // after the opening quote
    bool parse_ident(std::string_view rest);             // after the first letter
    // A number after its first byte was peeked (sign or digit).
    struct Number {
        enum Kind { unsigned_int, signed_int, floating } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    std::optional<Number> parse_number();

    // Reads any value and fails with "invalid type: <found>, expected <exp>".
    void invalid_type(std::string_view expected);
    void invalid_value_number(const Number& n, std::string_view expected);

    // Reads and drops one value.
    void skip_value();
    // Reads one value into a generic JSON value.
    bool read_any(nlohmann::json& out);

    // Inside an array: true when another element follows (its comma, if
    // any, consumed); false at the closing ']' (left unread) or on failure.
    bool next_element(bool first);
    // Inside an object: reads the next key; false at the closing '}' (left
    // unread) or on failure. The colon is read by expect_colon().
    bool next_key(bool first, std::string& key);
    bool expect_colon();

    // After a record or array was read (or failed): expects its closing byte.
    void end_map();
    void end_seq();

    std::size_t index() const { return index_; }

private:
    struct Position {
        std::size_t line, column;
    };
    Position position_of(std::size_t index) const;
    void set_error(ErrorCategory category, std::string message, std::size_t at);

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_;
    std::vector<std::string> path_;
    std::optional<ReadError> error_;
    bool error_positioned_ = false;
};

template <typename T>
void read_value(Reader& r, T& out);

namespace detail {

template <typename T>
std::string_view expectation() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (is_vector<T>::value) return "a sequence";
    else if constexpr (is_optional<T>::value) return expectation<typename T::value_type>();
    else return "a value";
}

template <typename Int>
void read_integer(Reader& r, Int& out) {
    auto peek = r.peek_after_whitespace();
    if (r.failed()) return;
    if (!peek) {
        r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
        return;
    }
    if (*peek != '-' && !(*peek >= '0' && *peek <= '9')) {
        r.invalid_type(expectation<Int>());
        return;
    }
    auto n = r.parse_number();
    if (!n) return;
    using Limits = std::numeric_limits<Int>;
    if (n->kind == Reader::Number::unsigned_int) {
        if (n->u > static_cast<std::uint64_t>(Limits::max())) {
            r.invalid_value_number(*n, expectation<Int>());
            return;
        }
        out = static_cast<Int>(n->u);
    } else if (n->kind == Reader::Number::signed_int) {
        if constexpr (std::is_unsigned_v<Int>) {
            r.invalid_value_number(*n, expectation<Int>());
            return;
        } else {
            if (n->i < static_cast<std::int64_t>(Limits::min())) {
                r.invalid_value_number(*n, expectation<Int>());
                return;
            }
            out = static_cast<Int>(n->i);
        }
    } else {
        r.fail_data("invalid type: floating point `" + display_f64(n->f) + "`, expected " +
                    std::string(expectation<Int>()));
        r.fix_position();
    }
}

template <typename T>
void read_record_map(Reader& r, T& out) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::size_t N = boost::mp11::mp_size<Members>::value;
    bool seen[N > 0 ? N : 1] = {};
    std::string key;
    for (bool first = true;; first = false) {
        if (!r.next_key(first, key)) {
            if (r.failed()) return;
            break;
        }
        const std::string_view canonical = record_canonical_key<T>(key);
        std::size_t field_index = 0;
        bool matched = false;
        bool duplicate = false;
        boost::mp11::mp_for_each<Members>([&](auto member) {
            if (matched) return;
            if (record_key<T>(member.name) == canonical) {
                matched = true;
                if (seen[field_index]) duplicate = true;
                return;
            }
            ++field_index;
        });
        if (duplicate) {
            r.fail_data("duplicate field `" + std::string(canonical) + "`");
            return;
        }
        if (!r.expect_colon()) return;
        r.push_key(key);
        if (!matched) {
            r.skip_value();
        } else {
            seen[field_index] = true;
            std::size_t i = 0;
            boost::mp11::mp_for_each<Members>([&](auto member) {
                if (i++ == field_index) read_value(r, out.*member.pointer);
            });
        }
        if (r.failed()) return;
        r.pop_path();
    }
    // Required fields that never came.
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        const std::size_t index = i++;
        if (r.failed() || seen[index]) return;
        using F = std::remove_cvref_t<decltype(out.*member.pointer)>;
        const std::string_view key_name = record_key<T>(member.name);
        if constexpr (is_optional<F>::value) {
            out.*member.pointer = std::nullopt;
        } else if constexpr (std::is_same_v<F, nlohmann::json>) {
            // A generic value must be given; null counts as given.
            r.fail_data("missing field `" + std::string(key_name) + "`");
        } else {
            if (!record_defaulted<T>(key_name)) r.fail_data("missing field `" + std::string(key_name) + "`");
        }
    });
}

template <typename T>
void read_record_seq(Reader& r, T& out) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::size_t N = boost::mp11::mp_size<Members>::value;
    std::size_t index = 0;
    bool ended = false;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (r.failed()) return;
        const std::string_view key_name = record_key<T>(member.name);
        if (!ended) {
            if (!r.next_element(index == 0)) {
                if (r.failed()) return;
                ended = true;
            } else {
                r.push_index(index);
                read_value(r, out.*member.pointer);
                if (r.failed()) return;
                r.pop_path();
                ++index;
                return;
            }
        }
        // No element for this field.
        if (record_defaulted<T>(key_name)) return;
        r.fail_data("invalid length " + std::to_string(index) + ", expected struct " + record_name<T>() + " with " +
                    std::to_string(N) + (N == 1 ? " element" : " elements"));
    });
}

template <typename T>
void read_record(Reader& r, T& out) {
    auto peek = r.peek_after_whitespace();
    if (!peek) {
        r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
        return;
    }
    if (*peek == '{' || *peek == '[') {
        const bool is_map = *peek == '{';
        if (!r.enter_container()) return;
        r.eat();
        if (is_map) read_record_map(r, out);
        else read_record_seq(r, out);
        r.leave_container();
        if (is_map) r.end_map();
        else r.end_seq();
        r.fix_position();
        return;
    }
    r.invalid_type("struct " + record_name<T>());
}

}  // namespace detail

template <typename T>
void read_value(Reader& r, T& out) {
    using V = std::remove_cvref_t<T>;
    if (r.failed()) return;
    if constexpr (is_optional<V>::value) {
        auto peek = r.peek_after_whitespace();
        if (peek && *peek == 'n') {
            r.eat();
            if (r.parse_ident("ull")) out = std::nullopt;
            return;
        }
        typename V::value_type inner{};
        read_value(r, inner);
        if (!r.failed()) out = std::move(inner);
    } else if constexpr (std::is_same_v<V, std::string>) {
        auto peek = r.peek_after_whitespace();
        if (!peek) {
            r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return;
        }
        if (*peek != '"') {
            r.invalid_type("a string");
            return;
        }
        r.eat();
        out.clear();
        r.parse_string(out);
    } else if constexpr (std::is_same_v<V, bool>) {
        auto peek = r.peek_after_whitespace();
        if (!peek) {
            r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return;
        }
        if (*peek == 't') {
            r.eat();
            if (r.parse_ident("rue")) out = true;
        } else if (*peek == 'f') {
            r.eat();
            if (r.parse_ident("alse")) out = false;
        } else {
            r.invalid_type("a boolean");
        }
    } else if constexpr (std::is_floating_point_v<V>) {
        auto peek = r.peek_after_whitespace();
        if (!peek) {
            r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return;
        }
        if (*peek != '-' && !(*peek >= '0' && *peek <= '9')) {
            r.invalid_type(detail::expectation<V>());
            return;
        }
        auto n = r.parse_number();
        if (!n) return;
        switch (n->kind) {
            case Reader::Number::unsigned_int: out = static_cast<V>(n->u); break;
            case Reader::Number::signed_int: out = static_cast<V>(n->i); break;
            case Reader::Number::floating: out = static_cast<V>(n->f); break;
        }
    } else if constexpr (std::is_integral_v<V>) {
        detail::read_integer(r, out);
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        r.read_any(out);
    } else if constexpr (is_vector<V>::value) {
        auto peek = r.peek_after_whitespace();
        if (!peek) {
            r.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return;
        }
        if (*peek != '[') {
            r.invalid_type("a sequence");
            return;
        }
        if (!r.enter_container()) return;
        r.eat();
        out.clear();
        for (std::size_t i = 0; r.next_element(i == 0); ++i) {
            r.push_index(i);
            typename V::value_type element{};
            read_value(r, element);
            if (r.failed()) break;
            r.pop_path();
            out.push_back(std::move(element));
        }
        r.leave_container();
        r.end_seq();
        r.fix_position();
    } else if constexpr (boost::describe::has_describe_members<V>::value) {
        detail::read_record(r, out);
    } else {
        static_assert(sizeof(V) == 0, "type cannot be read from JSON");
    }
}

// Reads the first complete JSON value of `text` into a T.
template <typename T>
std::expected<T, ReadError> read(std::string_view text) {
    Reader r(text);
    T out{};
    read_value(r, out);
    if (r.failed()) return std::unexpected(r.take_error());
    return out;
}

}  // namespace plivon::json
