#pragma once
// What a pulled row is sure to fail with before its statement runs, from the
// row alone: the checks its arm makes first (a string id, the till's own
// business) and the NOT NULL columns that its arm would bind NULL from the
// row, in the words the statement would fail with (the database layer's text
// of "NOT NULL constraint failed: <table>.<column>"), so such a row need not
// reach the write transaction. The keys prechecked and their columns are the
// registry's (sync/cloud_rows/registry.hpp). A row that might fail
// otherwise, or whose failure would depend on what the database holds, is
// left to its arm: none.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plivon::sync::pull {

struct RowPrecheck {
    // The NOT NULL columns of each table, in the table's order.
    std::map<std::string, std::vector<std::string>, std::less<>> not_null;
    // The business this till works for.
    std::optional<std::string> business;
};

// The table whose NOT NULL columns the key's precheck needs; none when the
// key's rows are not prechecked.
std::optional<std::string_view> prechecked_table(std::string_view entity_key);
std::optional<std::string> precheck_row(std::string_view entity_key, const nlohmann::json& row,
                                        const RowPrecheck& context);

}  // namespace plivon::sync::pull
