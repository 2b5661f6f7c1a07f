#pragma once
// How one row that the cloud sends is read, by the outlet snapshot and by the
// pull alike. A row that is not a JSON object counts as one without keys, and
// a JSON null counts as absent. Nothing is converted across kinds: a number
// sent as a string is not a number, "true" or 1 is not a flag, a fraction
// (2.0 too) is not an integer, and a number is never made text.
//
// Every text taken from the row is measured: one longer than kMaxTextBytes,
// or not UTF-8, is noted as the row's problem (the first one only). The
// value itself is kept: the pull refuses a row with a problem, the snapshot
// writes it as it came.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plivon::sync::cloud_rows {

inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// What a time the snapshot did not send, or sent empty, is stored as: any
// row the pull brings later is newer.
inline constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

// The member under the key; none when absent, null, or the row is no object.
const nlohmann::json* value_of(const nlohmann::json& row, std::string_view key);
// A JSON string member, else none.
std::optional<std::string> text_of(const nlohmann::json& row, std::string_view key);
// A JSON boolean member, else none.
std::optional<bool> flag_of(const nlohmann::json& row, std::string_view key);
// A JSON integer within the signed 64-bit range, else none (also for none).
std::optional<std::int64_t> as_integer(const nlohmann::json* value);
// A JSON integer member within the signed 64-bit range, else none.
std::optional<std::int64_t> integer_of(const nlohmann::json& row, std::string_view key);
// Any JSON number member as a double, else none.
std::optional<double> number_of(const nlohmann::json& row, std::string_view key);

class Reader {
public:
    explicit Reader(const nlohmann::json& row) : row_(row) {}

    const nlohmann::json& row() const { return row_; }
    // The key is there, whatever its value (null included).
    bool present(std::string_view key) const;

    std::optional<std::string> text(std::string_view key);
    // The first of two keys that holds a text.
    std::optional<std::string> text(std::string_view first, std::string_view second);
    // A text that is not empty.
    std::optional<std::string> nonempty_text(std::string_view key);
    std::optional<bool> flag(std::string_view key) const { return flag_of(row_, key); }
    // The first of two keys that holds a boolean.
    std::optional<bool> flag(std::string_view first, std::string_view second) const;
    std::optional<std::int64_t> integer(std::string_view key) const { return integer_of(row_, key); }
    // The first of two keys that holds an integer.
    std::optional<std::int64_t> integer(std::string_view first, std::string_view second) const;
    std::optional<double> number(std::string_view key) const { return number_of(row_, key); }
    // A JSON boolean, else a JSON integer (true unless 0).
    std::optional<bool> lenient_flag(std::string_view key) const;
    // Over two keys: a boolean under either, the first key first; then an
    // integer under either.
    std::optional<bool> lenient_flag(std::string_view first, std::string_view second) const;
    // A JSON string as it stands, any other value but null as its compact
    // JSON text.
    std::optional<std::string> json_text(std::string_view key);
    // Any value but null as its compact JSON text, a string in its quotes.
    std::optional<std::string> serialised(std::string_view key);

    // A text made from the row's values passes the same measure.
    void measure(std::string_view key, const std::string& value);

    // The first text out of bounds: "value of \"key\" is ...".
    const std::optional<std::string>& problem() const { return problem_; }

private:
    const nlohmann::json& row_;
    std::optional<std::string> problem_;
};

}  // namespace plivon::sync::cloud_rows
