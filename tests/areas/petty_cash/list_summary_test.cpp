// The petty cash list (filters, paging, names, key order) and the summary's
// figures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/petty_cash/petty_cash_fixture.hpp"

namespace plivon::petty_cash_test {
namespace {

using nlohmann::json;

// Seeds six vouchers through add() and reads them back over the list and summary routes. The two
// replies treat the seed differently: v-5, whose recorder has no staff row, is left out of the
// list but counted in the summary, so changing a seeded row moves the expectations of several
// tests. page() flattens a list reply into one line, which lets a table row check ids, order,
// total and the echoed paging at once. SetUp relies on the base fixture's sign-in as Asha with
// cash_shifts:operate, and that right is enough to read both routes.
class PettyCashBook : public PettyCashFixture {
protected:
    void SetUp() override {
        PettyCashFixture::SetUp();
        // Soft-deleted, yet the row still exists, so v-2 stays listed and carries the name Gone.
        run("INSERT INTO staff_members (id, business_id, name, staff_code, deleted_at) "
            "VALUES ('st-gone', 'biz-1', 'Gone', 'G1', '2025-03-01T00:00:00Z')");
        run("INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st-zed', 'biz-2', 'Zed', 'Z1')");
        // This float of 200 shows up in the summary when the query names d-1; without that filter
        // opening_cash is 0.
        shift({.id = "d-1", .opening_cash = 200});
        shift(
            {.id = "theirs", .opening_cash = 999, .staff_id = "st-zed", .outlet_id = "out-9", .business_id = "biz-2"});
        // id, outlet, drawer, type, amount, status, transaction date, created, recorder, approver
        add("v-1", "out-1", "d-1", "cash_in", 100, "approved", "2025-03-14T08:00:00.000Z", "2025-03-14T08:00:00.000Z",
            "st-asha", "st-ravi");
        add("v-2", "out-1", "d-1", "cash_out", 30, "pending", "2025-03-14T09:00:00.000Z", "2025-03-14T09:00:00.000Z",
            "st-gone", std::nullopt);
        // Shares its transaction date with v-2 but was created 30 minutes later, which puts v-3
        // first and pins the tie-break.
        add("v-3", "out-1", "d-1", "cash_out", 45, "rejected", "2025-03-14T09:00:00.000Z", "2025-03-14T09:30:00.000Z",
            "st-asha", "st-ravi");
        // Has no drawer and sits exactly on midnight, so from=2025-03-13&to=2025-03-13 still
        // matches it: both bounds are inclusive.
        add("v-4", "out-2", std::nullopt, "cash_out", 12.5, "approved", "2025-03-13T00:00:00.000Z",
            "2025-03-13T00:00:00.000Z", "st-ravi", "st-ravi");
        // Recorded by somebody with no staff row here: summed, never listed.
        add("v-5", "out-1", "d-1", "cash_out", 7, "approved", "2025-03-14T07:00:00.000Z", "2025-03-14T07:00:00.000Z",
            "st-pulled", std::nullopt);
        // The amount is far above the others, so a leak between businesses would show at once in
        // the summed figures.
        add("v-9", "out-9", "theirs", "cash_in", 1000, "approved", "2025-03-14T08:00:00.000Z",
            "2025-03-14T08:00:00.000Z", "st-zed", std::nullopt, "biz-2");
    }

    // Rows as the cloud pull can leave them: without the reference checks.
    void add(const std::string& id, const std::string& outlet, const std::optional<std::string>& drawer,
             const std::string& type, double amount, const std::string& status, const std::string& date,
             const std::string& created, const std::string& staff, const std::optional<std::string>& approver,
             const std::string& business = "biz-1") {
        auto conn = server_->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        run_on(**conn, "PRAGMA foreign_keys = OFF");
        // The created text is bound twice, for created_at and updated_at. approved_at is not among
        // the columns, which is why even approved rows list it as null.
        run_on(**conn,
               "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, cash_shift_id, "
               "transaction_type, amount, category, description, status, approved_by, transaction_date, created_at, "
               "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'cat', 'desc', ?, ?, ?, ?, ?)",
               id, business, outlet, staff, drawer, type, amount, status, approver, date, created, created);
        // The connection goes back to the pool afterwards; left off, the setting would carry over
        // to whoever acquires it next.
        run_on(**conn, "PRAGMA foreign_keys = ON");
    }

    // The ids of the page and the reply's total, page and limit.
    std::string page(const std::string& query) {
        // The query is appended as it stands, so callers escape it themselves: the plus of a UTC
        // offset is written %2B.
        const auto r = get("/accounting/petty-cash" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        const json j = r.json();
        std::string ids;
        // Every id is followed by a space, so an empty page begins directly with the bar, as in "|
        // total 4 page 3 limit 2".
        for (const json& e : j["data"]) ids += e["id"].get<std::string>() + " ";
        return ids + "| total " + j["total"].dump() + " page " + j["page"].dump() + " limit " + j["limit"].dump();
    }
};

TEST_F(PettyCashBook, ListFiltersAndPages) {
    struct Case {
        const char* query;
        const char* expected;
    } cases[] = {
        // Newest transaction date first, equal dates by newer creation;
        // v-5's recorder is no staff member and v-9 is another business's.
        {"", "v-3 v-2 v-1 v-4 | total 4 page 1 limit 20"},
        {"?page=0&limit=2", "v-3 v-2 | total 4 page 0 limit 2"},
        {"?page=2&limit=2", "v-1 v-4 | total 4 page 2 limit 2"},
        {"?page=3&limit=2", "| total 4 page 3 limit 2"},
        {"?limit=0", "| total 4 page 1 limit 0"},
        {"?page=4294967295&limit=4294967295", "| total 4 page 4294967295 limit 4294967295"},
        {"?status=rejected", "v-3 | total 1 page 1 limit 20"},
        {"?outlet_id=out-2", "v-4 | total 1 page 1 limit 20"},
        {"?outlet_id=out-9", "| total 0 page 1 limit 20"},
        {"?cash_shift_id=d-1&status=approved", "v-1 | total 1 page 1 limit 20"},
        // Bounds compare whole seconds in UTC; a bare date is its midnight.
        {"?from=2025-03-14T09:00:00Z", "v-3 v-2 | total 2 page 1 limit 20"},
        {"?from=2025-03-14T10:00:00%2B01:00&to=2025-03-14T09:00:00Z", "v-3 v-2 | total 2 page 1 limit 20"},
        {"?from=2025-03-13&to=2025-03-13", "v-4 | total 1 page 1 limit 20"},
        {"?to=2025-03-13T23:59:59", "v-4 | total 1 page 1 limit 20"},
        // Present but empty: compared with the empty text, which matches nothing.
        {"?from=", "| total 0 page 1 limit 20"},
        {"?status=", "| total 0 page 1 limit 20"},
        {"?from=yesterday", "| total 0 page 1 limit 20"},
    };
    // Paging skips (page - 1) * limit rows: page 2 with limit 2 skips v-3 and v-2 and shows v-1
    // and v-4. Page 0 shows the same rows as page 1 but is echoed as 0. With both values at
    // 4294967295 the product is about 1.8e19, beyond a signed 64-bit integer, and the reply must
    // still be an empty page with the true total.
    for (const Case& c : cases) EXPECT_EQ(page(c.query), c.expected) << c.query;

    // 4294967296 is one more than the largest limit accepted above. An empty page is refused
    // because it is no number, whereas an empty status is valid text that matches nothing.
    for (const char* bad : {"?page=abc", "?limit=-1", "?page=", "?page=1&page=2", "?limit=4294967296"}) {
        const auto r = get(std::string("/accounting/petty-cash") + bad);
        EXPECT_EQ(r.status, 400u) << bad;
        // rfind with position 0 can match at the start alone, so this is a prefix test; the rest
        // of the message is left open.
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad << " " << r.body;
    }
}

TEST_F(PettyCashBook, EntriesCarryNamesWithSortedKeys) {
    const auto r = get("/accounting/petty-cash?cash_shift_id=d-1&limit=2");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compared as raw text because parsing into nlohmann::json sorts the keys and would hide a
    // wrong order. The total is 3 although the page holds 2: it counts v-3, v-2 and v-1 before the
    // limit is applied. A voucher without an approver gets an empty approved_by_name, not null.
    EXPECT_EQ(r.body,
              R"({"data":[)"
              R"({"amount":45.0,"approved_at":null,"approved_by":"st-ravi","approved_by_name":"Ravi",)"
              R"("business_id":"biz-1","cash_shift_id":"d-1","category":"cat","category_id":null,)"
              R"("created_at":"2025-03-14T09:30:00.000Z","description":"desc","id":"v-3","outlet_id":"out-1",)"
              R"("receipt_image_path":null,"staff_id":"st-asha","staff_name":"Asha","status":"rejected",)"
              R"("supplier_id":null,"transaction_date":"2025-03-14T09:00:00.000Z","transaction_type":"cash_out",)"
              R"("updated_at":"2025-03-14T09:30:00.000Z"},)"
              R"({"amount":30.0,"approved_at":null,"approved_by":null,"approved_by_name":"",)"
              R"("business_id":"biz-1","cash_shift_id":"d-1","category":"cat","category_id":null,)"
              R"("created_at":"2025-03-14T09:00:00.000Z","description":"desc","id":"v-2","outlet_id":"out-1",)"
              R"("receipt_image_path":null,"staff_id":"st-gone","staff_name":"Gone","status":"pending",)"
              R"("supplier_id":null,"transaction_date":"2025-03-14T09:00:00.000Z","transaction_type":"cash_out",)"
              R"("updated_at":"2025-03-14T09:00:00.000Z"}],)"
              R"("limit":2,"page":1,"total":3})");

    // A link stored as something other than text reads as null.
    run("UPDATE petty_cash_transactions SET category_id = X'01' WHERE id = 'v-1'");
    // v-5 is approved at out-1 as well but is not listed, so v-1 is the single row and index 0 is
    // sure to be the altered one.
    const json one = get("/accounting/petty-cash?status=approved&outlet_id=out-1").json();
    ASSERT_EQ(one["data"].size(), 1u);
    EXPECT_TRUE(one["data"][0]["category_id"].is_null());
}

TEST_F(PettyCashBook, SummaryFigures) {
    struct Case {
        const char* query;
        double opening, in, out, closing;
    } cases[] = {
        // Pending counts, rejected does not, an unlisted recorder still sums.
        {"", 0, 100, 30 + 12.5 + 7, 100 - 49.5},
        {"?cash_shift_id=d-1", 200, 100, 37, 263},
        {"?outlet_id=out-2", 0, 0, 12.5, -12.5},
        {"?from=2025-03-14&to=2025-03-14T08:59:59", 0, 100, 7, 93},
        // Another business's drawer lends no float, and its vouchers are not ours.
        {"?cash_shift_id=theirs", 0, 0, 0, 0},
        {"?cash_shift_id=nowhere", 0, 0, 0, 0},
        {"?to=", 0, 0, 0, 0},
    };
    // Closing is opening plus in minus out. For d-1, cash out is 30 pending plus 7 from v-5, so
    // 200 + 100 - 37 = 263. The range ending at 08:59:59 takes v-1 and v-5 but not v-2 at 09:00,
    // which gives 100 - 7 = 93.
    for (const Case& c : cases) {
        const auto r = get(std::string("/accounting/petty-cash/summary") + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        const json j = r.json();
        // The prefix is exactly 16 characters long. opening_cash has to come first here, so unlike
        // the list entries this reply is not in alphabetical order, where cash_in would lead.
        EXPECT_EQ(r.body.substr(0, 16), R"({"opening_cash":)") << r.body;
        EXPECT_DOUBLE_EQ(j["opening_cash"].get<double>(), c.opening) << c.query;
        EXPECT_DOUBLE_EQ(j["cash_in"].get<double>(), c.in) << c.query;
        EXPECT_DOUBLE_EQ(j["cash_out"].get<double>(), c.out) << c.query;
        EXPECT_DOUBLE_EQ(j["closing_cash"].get<double>(), c.closing) << c.query;
    }
    // Reading writes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sync"), 0);
}

TEST_F(PettyCashBook, TheRightToRead) {
    // The right to manage does not include the right to read. Recording works the other way round:
    // there accounting:manage is enough and accounting:view is refused.
    as("cashier", {"accounting:manage"}, "biz-1", "out-1", "st-asha");
    EXPECT_EQ(get("/accounting/petty-cash").status, 403u);
    EXPECT_EQ(get("/accounting/petty-cash/summary").status, 403u);
    as("cashier", {"accounting:view"}, "biz-1", "out-1", "st-asha");
    EXPECT_EQ(get("/accounting/petty-cash").status, 200u);
    EXPECT_EQ(get("/accounting/petty-cash/summary").status, 200u);
}

}  // namespace
}  // namespace plivon::petty_cash_test
