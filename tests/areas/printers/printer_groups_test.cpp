// Printer groups (the kitchen stations that name their printer): the
// routes keep them inside the caller's business.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "areas/printers/printer_fixture.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::printers_test {
namespace {

using staff_test::error_of;

// Sends create, read, change, list and delete requests for printer groups to the real server and
// checks the replies and the stored rows. One test follows a single group through its whole life;
// the other plants rows of biz-2 and shows that a caller of biz-1 can neither reach them nor refer
// to them.
class PrinterGroups : public PrinterServer {};

TEST_F(PrinterGroups, CreateReadChangeAndDelete) {
    printer("p-1", std::string("out-1"));
    pin("2025-03-01T10:00:00Z");
    auto r = post("/printer-groups", R"({"outlet_id":"out-1","name":"Grill","printer_id":"p-1","counter_id":"c-1"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = body(r)["id"];
    // ordered_json keeps the order written here, so the reply is checked for its key order as well
    // as its values.
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"id", id},
                                              {"business_id", "biz-1"},
                                              {"outlet_id", "out-1"},
                                              {"counter_id", "c-1"},
                                              {"name", "Grill"},
                                              {"printer_id", "p-1"},
                                              {"created_at", "2025-03-01T10:00:00+00:00"},
                                              {"updated_at", "2025-03-01T10:00:00+00:00"}})
                          .dump());
    EXPECT_EQ(get("/printer-groups/" + id).body, r.body);

    // A printer that has not reached this server yet is kept as named.
    auto changed = put("/printer-groups/" + id, R"({"name":"Grill 2","printer_id":"p-later"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    // A change replaces the whole record: the outlet and counter left out of the body become null
    // instead of keeping "out-1" and "c-1".
    EXPECT_EQ(body(changed)["outlet_id"], nullptr);
    EXPECT_EQ(body(changed)["printer_id"], "p-later");
    EXPECT_EQ(body(changed)["counter_id"], nullptr);

    auto listed = get("/printer-groups?outlet_id=out-2");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(body(listed).size(), 1u);  // shared now

    EXPECT_EQ(del("/printer-groups/" + id).status, 204);
    EXPECT_EQ(del("/printer-groups/" + id).status, 404);
    EXPECT_EQ(get("/printer-groups/" + id).status, 404);
}

TEST_F(PrinterGroups, AnotherBusinesssRowsAreRefusedWithNothingWritten) {
    printer("p-theirs", std::string("out-9"));
    run("INSERT INTO printer_groups (id, business_id, name, created_at, updated_at) VALUES "
        "('g-theirs', 'biz-2', 'Theirs', 'x', 'x')");
    // A printer known to belong to another business is refused, unlike an id that no row has,
    // which the other test shows is stored as given.
    auto r = post("/printer-groups", R"({"name":"G","printer_id":"p-theirs"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_of(r), "Printer not found");
    r = post("/printer-groups", R"({"name":"G","outlet_id":"out-9"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Outlet not found");
    // The one row is the planted g-theirs, so neither refused create left anything behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM printer_groups"), 1);

    EXPECT_EQ(get("/printer-groups/g-theirs").status, 404);
    r = put("/printer-groups/g-theirs", R"({"name":"Mine now"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_of(r), "Printer group not found");
    EXPECT_EQ(del("/printer-groups/g-theirs").status, 404);
    // Read from the table, because the route answers 404 for this row whether or not it was
    // changed.
    EXPECT_EQ(scalar("SELECT name FROM printer_groups WHERE id = 'g-theirs'"), "Theirs");
    EXPECT_EQ(body(get("/printer-groups")).size(), 0u);

    // The missing name is what fails here; an unknown printer id alone would be accepted.
    EXPECT_EQ(post("/printer-groups", R"({"printer_id":"p-1"})").status, 422);
    as("cashier");
    EXPECT_EQ(post("/printer-groups", R"({"name":"G"})").status, 403);
    EXPECT_EQ(get("/printer-groups").status, 200);
}

}  // namespace
}  // namespace plivon::printers_test
