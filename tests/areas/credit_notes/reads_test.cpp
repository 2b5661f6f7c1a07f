// Listing credit notes and reading one, within the caller's business.

#include <gtest/gtest.h>

#include "credit_notes_fixture.hpp"

namespace plivon::credit_notes_test {
namespace {

// Notes are written straight into the tables, so a test sets each date, outlet and business
// itself, and are read back through the routes.
class Reads : public CreditNotes {
protected:
    // A stored credit note of biz-1 (or another business) without lines.
    void note(const std::string& id, const std::string& business_date, const std::string& created_at,
              const std::string& business = "biz-1", const std::string& outlet = "out-1") {
        // Each note gets a paid bill of its own, in the same business and outlet; OR IGNORE leaves
        // a bill that is already there alone.
        run("INSERT OR IGNORE INTO bills (id, business_id, outlet_id, bill_number, status, business_date) "
            "VALUES (?, ?, ?, ?, 'paid', ?)",
            "bill-" + id, business, outlet, "B-" + id, business_date);
        run("INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, refund_type, "
            "business_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'r', 'cash', ?, ?, ?)",
            id, business, outlet, "bill-" + id, "CN-" + id, business_date, created_at, created_at);
    }
    // The query is appended as it stands, with its "?". A refused request is recorded as a
    // failure, so its empty list cannot pass for an expected empty answer.
    std::vector<std::string> listed(const std::string& query = "") {
        auto r = get("/credit-notes" + query);
        EXPECT_EQ(r.status, 200u) << query << ": " << r.body;
        std::vector<std::string> ids;
        if (r.status != 200) return ids;
        for (const json& n : r.json()) ids.push_back(n["id"]);
        return ids;
    }
};

TEST_F(Reads, TheListFiltersByBusinessDateAndCount) {
    note("a", "2025-02-09", "2025-02-09T10:00:00+00:00");
    note("b", "2025-02-10", "2025-02-10T11:00:00+00:00");
    note("c", "2025-02-10", "2025-02-10T12:00:00+00:00", "biz-1", "out-2");
    note("d", "2025-02-11", "2025-02-11T09:00:00+00:00");
    // This note and "theirs" share the date of b and c, so a missing filter would put them in the
    // one-day list.
    note("gone", "2025-02-10", "2025-02-10T13:00:00+00:00");
    run("UPDATE credit_notes SET deleted_at = '2025-02-12T00:00:00+00:00' WHERE id = 'gone'");
    note("theirs", "2025-02-10", "2025-02-10T14:00:00+00:00", "biz-2", "out-x");

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // The newest note comes first. An empty start date shuts nothing out and an empty end date
    // shuts out everything, as when dates compare as text. The limit applies after the dates, so
    // the newest up to 2025-02-10 is c, and -1 means no limit. The last query names filters that
    // the list ignores.
    const Case cases[] = {
        {"", {"d", "c", "b", "a"}},
        {"?start_date=2025-02-10&end_date=2025-02-10", {"c", "b"}},
        {"?start_date=2025-02-11&end_date=2025-02-10", {}},
        {"?start_date=", {"d", "c", "b", "a"}},
        {"?end_date=", {}},
        {"?start_date=2025-02-10", {"d", "c", "b"}},
        {"?end_date=2025-02-10&limit=1", {"c"}},
        {"?limit=0", {}},
        {"?limit=-1", {"d", "c", "b", "a"}},
        {"?status=voided&refund_type=upi&outlet_id=out-2", {"d", "c", "b", "a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(c.query), c.ids) << c.query;

    const json first = get("/credit-notes?limit=1").json()[0];
    // Pins the number of fields, so a key added or dropped fails here.
    EXPECT_EQ(first.size(), 21u);
    EXPECT_FALSE(first.contains("items"));
    EXPECT_TRUE(first["created_by_staff_id"].is_null());
    EXPECT_TRUE(first["session_id"].is_null());
}

TEST_F(Reads, AnUnreadableQueryIsRefusedAsText) {
    // A word, an empty value, the key given twice, and a number past the range of 64 bits.
    for (const char* query : {"?limit=ten", "?limit=", "?limit=1&limit=2", "?limit=99999999999999999999"}) {
        auto r = get(std::string("/credit-notes") + query);
        EXPECT_EQ(r.status, 400u) << query;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << query << ": " << r.body;
    }
}

TEST_F(Reads, TheDetailCarriesTheLinesInTheOrderWritten) {
    bill("b1");
    // The ids run against the order written, z before a, so a sort by id would put Paneer Tikka
    // first.
    line("b1", {.id = "z", .item_id = "cola", .item_name = "Cola", .quantity = 1, .unit_price = 40});
    line("b1", {.id = "a", .item_id = "paneer", .item_name = "Paneer Tikka", .quantity = 1, .unit_price = 100});
    auto issued = issue("b1", {{"z", 1}, {"a", 1}});
    ASSERT_EQ(issued.status, 200u) << issued.body;
    auto r = get("/credit-notes/" + issued.json()["id"].get<std::string>());
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, issued.body);
    ASSERT_EQ(r.json()["items"].size(), 2u);
    EXPECT_EQ(r.json()["items"][0]["item_name"], "Cola");

    // A credit note of the business's other outlet reads too; one without
    // lines has an empty list.
    note("other-outlet", "2025-02-10", "2025-02-10T12:00:00+00:00", "biz-1", "out-2");
    auto empty = get("/credit-notes/other-outlet");
    ASSERT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.json()["items"], json::array());
}

TEST_F(Reads, WhatTheCallerCannotSeeIsNotFound) {
    note("theirs", "2025-02-10", "2025-02-10T14:00:00+00:00", "biz-2", "out-x");
    note("gone", "2025-02-10", "2025-02-10T13:00:00+00:00");
    run("UPDATE credit_notes SET deleted_at = '2025-02-12T00:00:00+00:00' WHERE id = 'gone'");
    // An unknown id, another business's note and a deleted one get the same answer, so a caller
    // cannot tell them apart.
    for (const char* id : {"nope", "theirs", "gone"}) {
        auto r = get(std::string("/credit-notes/") + id);
        EXPECT_EQ(r.status, 404u) << id;
        EXPECT_EQ(r.body, "{\"error\":\"Credit note not found\"}") << id;
    }
    // The change of role holds for the requests after it, so it comes last; bills:view alone does
    // not open the list.
    as("waiter", {"bills:view"});
    EXPECT_EQ(get("/credit-notes").status, 403u);
}

}  // namespace
}  // namespace plivon::credit_notes_test
