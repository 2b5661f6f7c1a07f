// The same cloud row through the outlet snapshot's writer and through the
// pull's arm: both must store the same row, but for the columns where the
// two are meant to differ (listed with each case).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "sync/bootstrap/rows.hpp"
#include "sync/pull/pull_fixture.hpp"

namespace plivon::pull_test {
namespace {

using SnapshotWriter = sync::bootstrap::WriteResult (*)(db::Connection&, const json&, const sync::bootstrap::RunIds&);

struct SameRow {
    std::string name;
    std::string pull_key;
    SnapshotWriter snapshot_writer;
    std::string table;
    json row;  // its "id" names the stored row
    // Where the snapshot stores something else than the pull, by design:
    // the column and the snapshot's value (the pull's is the row's own).
    std::map<std::string, json> snapshot_only = {};
    // The pull refuses the row (by design) with a text that holds this.
    std::optional<std::string> pull_refusal = std::nullopt;
};

class SameRowBothPaths : public PullFixture {
protected:
    // The stored row as a JSON object of every column; null when there is none.
    json stored(const std::string& table, const std::string& id) {
        auto args = server_->pool().query_one<std::string>(
            "SELECT group_concat(quote(name) || ', ' || name, ', ') FROM pragma_table_info(?)", table);
        EXPECT_TRUE(args.has_value() && args->has_value()) << table;
        if (!args || !args->has_value()) return nullptr;
        auto text = server_->pool().query_one<std::string>(
            "SELECT json_object(" + **args + ") FROM " + table + " WHERE id = ?", id);
        EXPECT_TRUE(text.has_value()) << text.error().text();
        if (!text || !text->has_value()) return nullptr;
        return json::parse(**text);
    }

    void forget(const std::string& table, const std::string& id) { run("DELETE FROM " + table + " WHERE id = ?", id); }

    void check(const std::vector<SameRow>& cases) {
        for (const SameRow& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string id = c.row.value("id", "");
            {
                auto conn = server_->pool().acquire();
                ASSERT_TRUE(conn.has_value()) << conn.error().text();
                const sync::bootstrap::RunIds ids{.business_id = "biz-1", .outlet_id = "out-1"};
                auto written = c.snapshot_writer(**conn, c.row, ids);
                ASSERT_TRUE(written.has_value()) << written.error();
            }
            json snapshot = stored(c.table, id);
            ASSERT_TRUE(snapshot.is_object()) << "the snapshot stored no row";
            forget(c.table, id);

            auto pulled_result = people(c.pull_key, c.row);
            if (c.pull_refusal) {
                ASSERT_FALSE(pulled_result.has_value()) << "the pull stored the row";
                EXPECT_NE(pulled_result.error().find(*c.pull_refusal), std::string::npos) << pulled_result.error();
                EXPECT_TRUE(stored(c.table, id).is_null());
                for (const auto& [column, value] : c.snapshot_only) EXPECT_EQ(snapshot[column], value) << column;
                continue;
            }
            ASSERT_TRUE(pulled_result.has_value()) << pulled_result.error();
            json pulled = stored(c.table, id);
            ASSERT_TRUE(pulled.is_object()) << "the pull stored no row";
            forget(c.table, id);

            for (const auto& [column, value] : c.snapshot_only) {
                EXPECT_EQ(snapshot[column], value) << column;
                EXPECT_NE(pulled[column], value) << column << " is no difference";
                snapshot.erase(column);
                pulled.erase(column);
            }
            EXPECT_EQ(snapshot, pulled);
        }
    }
};

json with(json row, const json& extra) {
    row.update(extra);
    return row;
}

const json kStamped = {{"business_id", "biz-1"},
                       {"created_at", "2030-01-01T00:00:00Z"},
                       {"updated_at", "2030-01-02T00:00:00Z"}};

TEST_F(SameRowBothPaths, Customers) {
    const auto customer = [](const json& extra) { return with(with(kStamped, {{"id", "cu-1"}}), extra); };
    check({
        {"every column", "customers", sync::bootstrap::write_customer, "customers",
         customer({{"name", "Ravi"}, {"phone", "98"}, {"email", "r@x.in"}, {"address", "MG Road"}})},
        {"without a name", "customers", sync::bootstrap::write_customer, "customers", customer({{"phone", 98}})},
        {"deleted in the cloud: the snapshot holds live customers",
         "customers",
         sync::bootstrap::write_customer,
         "customers",
         customer({{"name", "Ravi"}, {"deleted_at", "2030-01-02T00:00:00Z"}}),
         {{"deleted_at", nullptr}}},
        {"without times: the snapshot's epoch, the pull's refusal",
         "customers",
         sync::bootstrap::write_customer,
         "customers",
         {{"id", "cu-1"}, {"business_id", "biz-1"}, {"name", "Ravi"}},
         {{"created_at", "1970-01-01T00:00:00Z"}, {"updated_at", "1970-01-01T00:00:00Z"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, VenueTables) {
    const auto table = [](const json& extra) { return with(with(kStamped, {{"id", "t-1"}}), extra); };
    check({
        {"every column", "tables", sync::bootstrap::write_venue_table, "venue_tables",
         table({{"outlet_id", "out-1"},
                {"table_number", "T1"},
                {"seats", 6},
                {"status", "occupied"},
                {"active", false},
                {"deleted_at", "2030-01-02T00:00:00Z"}})},
        {"a name and a capacity", "tables", sync::bootstrap::write_venue_table, "venue_tables",
         table({{"outlet_id", "out-1"}, {"name", "Patio 2"}, {"seats", 4.0}, {"capacity", 3}})},
        {"the outlet under its camelCase key, an empty status, a text flag", "tables",
         sync::bootstrap::write_venue_table, "venue_tables",
         table({{"outletId", "out-1"}, {"table_number", "T2"}, {"status", ""}, {"active", "no"}})},
        {"no outlet: the snapshot's own",
         "tables",
         sync::bootstrap::write_venue_table,
         "venue_tables",
         table({{"table_number", "T3"}}),
         {{"outlet_id", "out-1"}},
         "NOT NULL"},
    });
}

TEST_F(SameRowBothPaths, StaffMembers) {
    const auto member = [](const json& extra) {
        return with(with(kStamped, {{"id", "sm-1"}, {"outlet_id", "out-1"}}), extra);
    };
    check({
        {"every column", "staff_members", sync::bootstrap::write_staff, "staff_members",
         member({{"display_name", "Asha K"},
                 {"name", "Asha"},
                 {"quick_code", "0042"},
                 {"staff_code", "77"},
                 {"pin_hash", "$argon2id$h"},
                 {"role_slug", "cashier"},
                 {"role_id", "r-9"},
                 {"is_active", true}})},
        {"named by its name, without a code or a PIN", "staff_members", sync::bootstrap::write_staff, "staff_members",
         member({{"name", "Asha"}, {"role_id", "r-9"}})},
        {"an empty quick code, a numeric flag", "staff_members", sync::bootstrap::write_staff, "staff_members",
         member({{"quick_code", ""}, {"staff_code", "77"}, {"is_active", 0}})},
        {"inactive", "staff_members", sync::bootstrap::write_staff, "staff_members",
         member({{"staff_code", "9"}, {"is_active", false}})},
        {"the snapshot is one outlet's, its members live and without a user",
         "staff_members",
         sync::bootstrap::write_staff,
         "staff_members",
         with(with(kStamped, {{"id", "sm-1"}}),
              {{"display_name", "Ben"}, {"user_id", "u-9"}, {"deleted_at", "2030-01-02T00:00:00Z"}}),
         {{"outlet_id", "out-1"}, {"user_id", nullptr}, {"deleted_at", nullptr}}},
    });
}

}  // namespace
}  // namespace plivon::pull_test
