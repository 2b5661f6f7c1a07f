// The drawer area's row records: strict decoding from real queries and the
// JSON objects their replies carry.

#include <gtest/gtest.h>

#include "areas/cash_shifts/records.hpp"
#include "json/writer.hpp"
#include "support/time_fixture.hpp"

namespace plivon::cash_shifts_test {
namespace {

using cash_shifts::shift_history_item;
using cash_shifts::ShiftHistoryEntry;
using cash_shifts::StaffNameCode;
using cash_shifts::StaleSession;

// Adds nothing to DbFixture; it only groups these tests under their own name. The tests use its
// pool_, run and add_outlet.
class DrawerRows : public time_test::DbFixture {};

// Two drawers share one outlet and day: c1 belongs to a staff member that exists, c2 to the id
// 'gone', which has no staff row. The query must return both, and the second must decode with both
// fields null.
TEST_F(DrawerRows, DrawersOfDeletedStaffShowNullNames) {
    add_outlet("o1");
    run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s1', 'biz-1', 'Asha', 'A1')");
    run("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, opened_at) VALUES "
        "('c1', 'biz-1', 'o1', 's1', '2025-03-01', '2025-03-01 09:00:00')");
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    // SQLite keeps this setting per connection, so the insert of c2 has to go through the same
    // conn. With enforcement on, the unknown staff_id could be refused.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id, business_date, "
                         "opened_at) VALUES ('c2', 'biz-1', 'o1', 'gone', '2025-03-01', '2025-03-01 10:00:00')"));
    // Turned on again before the connection goes back to the pool, or a later user of it would run
    // without foreign key checks. SQLite does not re-check rows already stored, so c2 stays.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON"));
    // The LEFT JOIN keeps c2 although no staff row matches; an inner join would drop it. Ordering
    // by opened_at puts c1 (09:00) before c2 (10:00), which fixes the order of the JSON array
    // below.
    auto rows = (*conn)->query_all<StaffNameCode>(
        "SELECT sm.name AS staff_name, sm.staff_code AS staff_code FROM staff_cash_shifts scs LEFT JOIN staff_members "
        "sm ON sm.id = scs.staff_id WHERE scs.business_id = ? AND scs.outlet_id = ? AND scs.business_date = ? AND "
        "scs.locked_at IS NULL ORDER BY scs.opened_at",
        "biz-1", "o1", "2025-03-01");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(json::to_json(*rows),
              R"([{"staff_name":"Asha","staff_code":"A1"},{"staff_name":null,"staff_code":null}])");
}

// The query supplies 18 columns. The last three are totals that the entry decodes but the history
// item leaves out, so 15 keys remain.
TEST_F(DrawerRows, ShiftHistoryWritesFifteenKeys) {
    auto rows = pool_->query_all<ShiftHistoryEntry>(
        "SELECT 'sh' AS id, 'biz-1' AS business_id, 'o1' AS outlet_id, NULL AS session_id, 's1' AS staff_id, "
        "'2025-03-01' AS opened_at, NULL AS locked_at, 150.0 AS opening_cash, 0.1 AS cash_sales, "
        "150.1 AS expected_closing_cash, NULL AS discrepancy_note, 'c' AS created_at, 'u' AS updated_at, "
        "'Unknown' AS staff_name, NULL AS discrepancy_amount, 1 AS total_shifts, 0 AS shifts_with_discrepancy, "
        "0.0 AS total_discrepancy_amount");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].total_shifts, 1);
    // The two nulls are treated differently: discrepancy_note stays null, while a null
    // discrepancy_amount is written as 0.0. The text is compared whole, so key order and number
    // form count too.
    EXPECT_EQ(json::to_json(shift_history_item((*rows)[0])),
              R"({"id":"sh","business_id":"biz-1","outlet_id":"o1","session_id":null,"staff_id":"s1",)"
              R"("opened_at":"2025-03-01","locked_at":null,"opening_cash":150.0,"cash_sales":0.1,)"
              R"("expected_closing_cash":150.1,"discrepancy_note":null,"created_at":"c","updated_at":"u",)"
              R"("staff_name":"Unknown","discrepancy_amount":0.0})");
}

// Decoding is strict: a column the record needs but the query lacks makes the whole query fail,
// rather than leaving a field at its default.
TEST_F(DrawerRows, AMissingColumnFailsTheQuery) {
    EXPECT_FALSE(pool_->query_all<StaleSession>("SELECT 'x' AS id, '2025-03-01' AS business_date"));
}

}  // namespace
}  // namespace plivon::cash_shifts_test
