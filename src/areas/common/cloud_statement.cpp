/*
 * Turns a plan of numbered columns into the SQL fragments that the header's templates join into
 * whole statements. The column list and the value list walk the plan in the same order under the
 * same test, so the nth name always meets the nth value. The upserts' SET lists read the incoming
 * row through `excluded.` unless a column brings its own SQL, while the plain UPDATE uses the
 * bound values. Hand-written SQL passes through one substitution, which throws when it names a
 * field without a bound value.
 */
#include "areas/common/cloud_statement.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "areas/common/cloud_record.hpp"

namespace plivon::common::detail {
namespace {

std::string parameter(int number) { return "?" + std::to_string(number); }

// A column's value as the statement binds it: its value SQL, or its parameter.
std::string value_of(const PlannedColumn& c, const Plan& plan) {
    if (!c.traits.value_sql.empty()) return with_parameters(c.traits.value_sql, plan);
    return parameter(c.value);
}

// "CASE WHEN <presence> THEN <value> ELSE <table>.<column> END": the value
// only when the row had the column's key.
std::string when_present(const PlannedColumn& c, const Plan& plan, std::string_view value) {
    return "CASE WHEN " + parameter(c.presence) + " THEN " + std::string(value) + " ELSE " + std::string(plan.table) +
           "." + c.column + " END";
}

void append(std::string& list, std::string_view item) {
    if (!list.empty()) list += ", ";
    list += item;
}

}  // namespace

std::string with_parameters(std::string_view sql, const Plan& plan) {
    std::string out;
    out.reserve(sql.size());
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char ch = sql[i];
        // A doubled quote inside a literal, as in 'it''s', flips the flag twice, so the scan is
        // still inside the literal after it.
        if (ch == '\'') quoted = !quoted;
        if (quoted || ch != ':' || i + 1 >= sql.size() || !is_name_char(sql[i + 1])) {
            out += ch;
            continue;
        }
        std::size_t end = i + 1;
        while (end < sql.size() && is_name_char(sql[end])) ++end;
        const std::string_view field = sql.substr(i + 1, end - i - 1);
        const PlannedColumn* found = nullptr;
        for (const PlannedColumn& c : plan.columns) {
            if (c.field == field) found = &c;
        }
        // A field can be in the plan and still have no value bound in this mode (value 0); writing
        // it out would give "?0", so both cases throw.
        if (found == nullptr || found->value == 0) {
            throw std::logic_error("the statement of " + std::string(plan.table) +
                                   " binds no value of :" + std::string(field));
        }
        out += parameter(found->value);
        // The loop's own ++i then lands just past the name: in "a > :id)" the colon is at 4 and
        // end is 7, so i becomes 6 and the scan goes on at ")".
        i = end - 1;
    }
    return out;
}

std::string column_list(const Plan& plan) {
    std::string list;
    for (const PlannedColumn& c : plan.columns) {
        if (c.value != 0) append(list, c.column);
    }
    return list;
}

std::string value_list(const Plan& plan) {
    std::string list;
    for (const PlannedColumn& c : plan.columns) {
        // Must keep the same condition as column_list, or names and values would no longer pair
        // up.
        if (c.value != 0) append(list, value_of(c, plan));
    }
    return list;
}

std::string conflict_target(const Plan& plan, const CloudShape& shape) {
    if (!shape.conflict.empty()) return std::string(shape.conflict);
    std::string key;
    for (const PlannedColumn& c : plan.columns) {
        if (c.key) append(key, c.column);
    }
    return "(" + key + ")";
}

std::string newer_set_list(const Plan& plan) {
    std::string list;
    for (const PlannedColumn& c : plan.columns) {
        if (!c.traits.stored || c.traits.newer == CloudNewer::keep) continue;
        const std::string value = c.traits.newer_sql.empty() ? "excluded." + c.column
                                                             : with_parameters(c.traits.newer_sql, plan);
        // With presence ?5 on table items, a column note becomes "note = CASE WHEN ?5 THEN
        // excluded.note ELSE items.note END", so a missing key leaves the held value.
        append(list, c.column + " = " + (c.presence != 0 ? when_present(c, plan, value) : value));
    }
    return list;
}

std::string replace_set_list(const Plan& plan) {
    std::string list;
    for (const PlannedColumn& c : plan.columns) {
        if (!c.traits.stored || c.key) continue;
        switch (c.traits.replace) {
            case CloudReplace::omit: break;
            case CloudReplace::clear: append(list, c.column + " = NULL"); break;
            case CloudReplace::write:
            // For table_default the insert does not list the column, so SQLite has already put the
            // table's default in `excluded`.
            case CloudReplace::table_default: append(list, c.column + " = excluded." + c.column); break;
            case CloudReplace::when_present:
                append(list, c.column + " = " + when_present(c, plan, "excluded." + c.column));
                break;
        }
    }
    return list;
}

std::string update_set_list(const Plan& plan) {
    std::string list;
    for (const PlannedColumn& c : plan.columns) {
        if (!c.traits.stored || c.traits.newer == CloudNewer::keep) continue;
        // A plain UPDATE has no `excluded` row to read from, so the value comes from the column's
        // own SQL or parameter.
        const std::string value = value_of(c, plan);
        append(list, c.column + " = " + (c.presence != 0 ? when_present(c, plan, value) : value));
    }
    return list;
}

std::string insert_head(const Plan& plan, bool or_replace) {
    return std::string(or_replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ") + std::string(plan.table) + " (" +
           column_list(plan) + ") VALUES (" + value_list(plan) + ")";
}

}  // namespace plivon::common::detail
