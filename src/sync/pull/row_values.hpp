#pragma once
// Reading one row that the cloud sent into the values of a statement, by the
// conversion rules every arm shares: a value of another JSON kind than the
// rule takes falls to the rule's default (a number is never turned into text,
// nor text into a number).
//
// A text taken from the row is bounded: longer than kMaxTextBytes, or not
// UTF-8, it is refused, and the row is refused with the first such problem
// (problem()), so a hostile row never lands a huge or broken value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::pull::rows {

inline constexpr std::size_t kMaxTextBytes = cloud_rows::kMaxTextBytes;

class RowValues {
public:
    explicit RowValues(const nlohmann::json& row) : row_(row) {}

    // The member under the key; none when absent or when the row is not an
    // object. A JSON null is returned as a value.
    const nlohmann::json* find(std::string_view key) const;
    bool present(std::string_view key) const { return find(key) != nullptr; }
    // The key's JSON string; none for any other kind.
    std::optional<std::string> string(std::string_view key);

    // A JSON string, else NULL (or the default text).
    db::SqlValue text(std::string_view key);
    db::SqlValue text_or(std::string_view key, std::string_view fallback);
    // JSON true or false as 1 or 0, else the default (none: NULL).
    db::SqlValue boolean(std::string_view key, std::optional<std::int64_t> fallback);
    // Any JSON number as a double, else the default (none: NULL).
    db::SqlValue real(std::string_view key, std::optional<double> fallback);
    // A JSON integer within the signed 64-bit range, else the default.
    db::SqlValue integer(std::string_view key, std::optional<std::int64_t> fallback);
    // A JSON string unchanged, any other value but null as its compact JSON
    // text, else the default text.
    db::SqlValue json_text(std::string_view key, std::optional<std::string_view> fallback);
    // Any value but null as its compact JSON text (a string in quotes), else
    // the default.
    db::SqlValue json_serialised(std::string_view key, std::optional<std::string_view> fallback);

    // A text taken by the caller itself passes the same bounds.
    db::SqlValue checked(std::string_view key, std::string value);

    // The first refused value: "value of \"key\" is ..." .
    const std::optional<std::string>& problem() const { return problem_; }

private:
    const nlohmann::json& row_;
    std::optional<std::string> problem_;
};

// The row's number as a double, or none for any other kind.
std::optional<double> number_of(const nlohmann::json* value);
// Compact JSON text (object members in ascending key order); none when the
// value cannot be written (text that is not UTF-8).
std::optional<std::string> compact_json(const nlohmann::json& value);

// The business this till works for (`selected_business_id`), read on the
// caller's connection; none when none is selected or it cannot be read.
// Within a PageBusiness of the same connection, the value it read.
std::optional<std::string> selected_business(db::Connection& conn);

// The business read once for the rows of a page, on the page's transaction:
// while it lives, selected_business on that connection (on this thread)
// gives the value read when it began instead of reading it again for every
// row. The transaction holds the writer and no row's apply changes the
// selected business, so the value cannot change under it.
class PageBusiness {
public:
    explicit PageBusiness(db::Connection& conn);
    ~PageBusiness();
    PageBusiness(const PageBusiness&) = delete;
    PageBusiness& operator=(const PageBusiness&) = delete;

    const db::Connection* connection() const { return conn_; }
    const std::optional<std::string>& business() const { return business_; }
    // The page this one began inside, if any.
    const PageBusiness* outer() const { return outer_; }

private:
    const db::Connection* conn_;
    std::optional<std::string> business_;
    PageBusiness* outer_;
};
// The refusal of a row that names a business other than `expected`: none
// when it names none, or the same, or nothing is expected.
std::optional<std::string> foreign_business_refusal(const std::optional<std::string>& row_business,
                                                    const std::optional<std::string>& expected);

}  // namespace plivon::sync::pull::rows
