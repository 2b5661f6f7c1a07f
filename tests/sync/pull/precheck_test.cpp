// The pull's precheck against the database's own refusal, for every key the
// registry prechecks: the columns it reads are columns of the key's table;
// a row lacking one of the table's NOT NULL columns, or giving it as a kind
// the column is not read as, is refused by the precheck exactly when its arm
// fails on that column, and in the very words the arm fails with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/pull/precheck.hpp"
#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

using sync::cloud_rows::NullableColumn;

class Precheck : public PullFixture {
protected:
    std::vector<std::string> columns(const std::string& table, bool not_null_only) {
        auto names = server_->pool().query_all<std::string>(std::string("SELECT name FROM pragma_table_info(?)") +
                                                                (not_null_only ? " WHERE \"notnull\" = 1" : "") +
                                                                " ORDER BY cid",
                                                            table);
        EXPECT_TRUE(names.has_value()) << names.error().text();
        return names.value_or(std::vector<std::string>{});
    }

    // The arm's answer, its writes undone.
    std::optional<std::string> arm_failure(const sync::cloud_rows::CloudRowKind& kind, const json& row) {
        auto conn = server_->pool().acquire();
        EXPECT_TRUE(conn.has_value());
        if (!conn) return std::nullopt;
        EXPECT_TRUE((*conn)->execute_batch("SAVEPOINT precheck_test"));
        const sync::cloud_rows::PrefetchedOrders none;
        auto applied = kind.pull(**conn, row, sync::cloud_rows::PullContext{none});
        EXPECT_TRUE((*conn)->execute_batch("ROLLBACK TO precheck_test; RELEASE precheck_test"));
        if (applied) return std::nullopt;
        return applied.error();
    }
};

// A value of the column's kind.
json value_of_kind(NullableColumn::Kind kind, const std::string& column) {
    switch (kind) {
        case NullableColumn::Kind::text: return "v-" + column;
        case NullableColumn::Kind::real: return 2.5;
        case NullableColumn::Kind::integer: return 3;
        case NullableColumn::Kind::boolean: return true;
    }
    return nullptr;
}

TEST_F(Precheck, RefusesARowExactlyWhenItsArmFailsOnANotNullColumnAndInTheArmsWords) {
    std::size_t prechecked = 0;
    for (const auto& kind : sync::cloud_rows::cloud_row_kinds()) {
        if (kind.not_null.empty()) continue;
        ++prechecked;
        const std::string key(kind.pull_key);
        const std::string table(kind.table);
        SCOPED_TRACE(key);
        ASSERT_EQ(sync::pull::prechecked_table(key), kind.table);

        const auto all = columns(table, false);
        const auto not_null = columns(table, true);
        for (const NullableColumn& c : kind.not_null) {
            EXPECT_THAT(all, ::testing::Contains(std::string(c.column))) << c.column << " is no column of " << table;
        }

        json row = {{"id", "pre-1"},
                    {"business_id", "biz-1"},
                    {"created_at", "2030-01-01T00:00:00Z"},
                    {"updated_at", "2030-01-02T00:00:00Z"}};
        for (const NullableColumn& c : kind.not_null) {
            if (!row.contains(c.key)) row[c.key] = value_of_kind(c.kind, std::string(c.column));
        }
        const sync::pull::RowPrecheck context{.not_null = {{table, not_null}}, .business = "biz-1"};
        EXPECT_EQ(sync::pull::precheck_row(key, row, context), std::nullopt) << row.dump();

        std::set<std::string> read;
        for (const NullableColumn& c : kind.not_null) read.insert(std::string(c.key));
        for (const std::string& column : not_null) {
            for (const bool as_array : {false, true}) {
                SCOPED_TRACE(column + (as_array ? " as an array" : " left out"));
                json bad = row;
                if (as_array) {
                    bad[column] = json::array({1});
                } else {
                    bad.erase(column);
                }
                const auto refused = sync::pull::precheck_row(key, bad, context);
                const auto failed = arm_failure(kind, bad);
                if (refused) {
                    ASSERT_TRUE(failed.has_value()) << "the precheck refused a row its arm takes: " << *refused;
                    EXPECT_EQ(*failed, *refused);
                } else if (failed) {
                    EXPECT_THAT(*failed, ::testing::Not(::testing::HasSubstr("NOT NULL constraint failed")))
                        << "the precheck let through a row its arm refuses on a NOT NULL column";
                }
                // A column the precheck reads is one it refuses a row for.
                if (read.contains(column)) {
                    EXPECT_TRUE(refused.has_value()) << bad.dump();
                }
            }
        }
    }
    EXPECT_GE(prechecked, 8U);
}

}  // namespace
}  // namespace plivon::pull_test
