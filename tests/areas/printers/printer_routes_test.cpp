// The printer records through the real server: what create and change
// store, what the list shows on a paired and an unpaired terminal, the
// refusals (nothing written on any), and the outbox rows of each write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/printers/printer_fixture.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::printers_test {
namespace {

using staff_test::error_of;

// Exercises the printer record routes and checks each reply against the tables behind it. Accepted
// writes are expected to leave an outbox row as well as the record, refused ones neither. Rows
// planted with printer() go straight into the database, so they add no outbox rows and the outbox
// counts cover only what the routes did. The tests run on an unpaired terminal, where a missing
// outlet means a shared printer, except the last, which pairs to out-1 and so changes what a
// missing outlet means.
class PrinterRoutes : public PrinterServer {
protected:
    // Returns sorted ids, so the comparisons do not depend on the order of the list. The status is
    // checked with EXPECT because the ASSERT macros can only be used in functions that return
    // void.
    std::vector<std::string> listed(const std::string& query = "") {
        auto r = get("/printers" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> ids;
        for (const auto& p : body(r)) ids.push_back(p["id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Counts the rows of all businesses, including those planted by a test.
    std::int64_t printers() { return count("SELECT COUNT(*) FROM outlet_printers"); }
};

TEST_F(PrinterRoutes, CreateWithTheThreeRequiredFieldsStoresTheDefaults) {
    pin("2025-03-01T09:15:02.25Z");
    auto r = post("/printers", R"({"name":"Bar","connection_type":"network","address":"192.168.1.50:9100"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto p = body(r);
    const std::string id = p["id"];
    EXPECT_EQ(id.size(), 36u);
    // The id is made by the server, so it is copied from the reply into the expected text.
    // Everything else is fixed, down to the key order and the flags being 0 or 1 rather than
    // booleans.
    EXPECT_EQ(p.dump(), nlohmann::ordered_json({{"id", id},
                                                {"business_id", "biz-1"},
                                                {"outlet_id", nullptr},
                                                {"name", "Bar"},
                                                {"connection_type", "network"},
                                                {"address", "192.168.1.50:9100"},
                                                {"paper_size", "80mm"},
                                                {"is_kot_printer", 0},
                                                {"is_receipt_printer", 0},
                                                {"is_active", 1},
                                                {"show_unit_price", 1},
                                                {"receipt_layout", "{}"},
                                                {"label_language", "browser"},
                                                {"dpi", 203},
                                                {"drawer_pin", "none"},
                                                {"drawer_pulse_on", 25},
                                                {"drawer_pulse_off", 250},
                                                {"created_at", "2025-03-01T09:15:02.250+00:00"},
                                                {"updated_at", "2025-03-01T09:15:02.250+00:00"}})
                            .dump());
    EXPECT_EQ(outbox("printer", id, "upsert"), 1);
    auto again = get("/printers/" + id);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, r.body);
}

TEST_F(PrinterRoutes, BodyRulesOfTheRecord) {
    auto missing = post("/printers", R"({"name":"Bar","connection_type":"usb"})");
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("missing field `address`"), std::string::npos) << missing.body;
    // Each piece is appended to a body that is otherwise complete, so it alone causes the 422: a
    // number for a flag, an object where the layout must be text, a fraction for a whole number,
    // text for a flag, and a key given twice.
    for (const char* bad : {R"("is_active":0)", R"("receipt_layout":{"show_phone":false})", R"("dpi":203.0)",
                            R"("is_kot_printer":"true")", R"("name":"again")"}) {
        auto r = post("/printers", std::string(R"({"name":"Bar","connection_type":"usb","address":"Q",)") + bad + "}");
        EXPECT_EQ(r.status, 422) << bad << ": " << r.body;
    }
    // Checked after all the refusals at once: neither a record nor an outbox row may remain from
    // any of them.
    EXPECT_EQ(printers(), 0);
    EXPECT_EQ(outbox_of("printer"), 0);

    // The accepted counterpart: a null flag counts as left out and takes its default of 1, the
    // layout text is stored as sent, down to its space, "PIN2" keeps its capitals, and the unknown
    // key "extra" is ignored.
    auto r = post("/printers", R"({"name":"Bar","connection_type":"usb","address":"Q","is_active":null,
        "receipt_layout":"{\"show_phone\": false}","is_kot_printer":true,"dpi":150,"drawer_pin":"PIN2","extra":[1]})");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto p = body(r);
    EXPECT_EQ(p["is_active"], 1);
    EXPECT_EQ(p["is_kot_printer"], 1);
    EXPECT_EQ(p["receipt_layout"], "{\"show_phone\": false}");
    EXPECT_EQ(p["dpi"], 150);
    EXPECT_EQ(p["drawer_pin"], "PIN2");
}

TEST_F(PrinterRoutes, ChangeReplacesTheRecordButKeepsLabelAndDrawerSettings) {
    // The planted row has tspl, 300 and pin5, which differ from the create defaults browser, 203
    // and none, so a kept setting can be told from one that was reset.
    printer("p-1", std::string("out-1"));
    pin("2025-03-01T10:00:00Z");
    auto r = put("/printers/p-1", R"({"name":"Renamed","connection_type":"network","address":"kitchen.local",
        "is_active":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto p = body(r);
    EXPECT_EQ(p["outlet_id"], nullptr);  // no outlet in the body: shared
    EXPECT_EQ(p["paper_size"], "80mm");
    EXPECT_EQ(p["is_active"], 0);
    // These three were left out of the body and survive, unlike the outlet, which was left out too
    // and became null.
    EXPECT_EQ(p["label_language"], "tspl");
    EXPECT_EQ(p["dpi"], 300);
    EXPECT_EQ(p["drawer_pin"], "pin5");
    EXPECT_EQ(p["created_at"], "c");
    EXPECT_EQ(p["updated_at"], "2025-03-01T10:00:00+00:00");
    EXPECT_EQ(outbox("printer", "p-1", "upsert"), 1);

    // Kept does not mean fixed: the label language and dpi change as soon as the body names them.
    r = put("/printers/p-1", R"({"outlet_id":"out-2","name":"R","connection_type":"usb","address":"Q","dpi":150,
        "paper_size":"58mm","label_language":"browser"})");
    ASSERT_EQ(r.status, 200) << r.body;
    p = body(r);
    EXPECT_EQ(p["outlet_id"], "out-2");
    EXPECT_EQ(p["dpi"], 150);
    EXPECT_EQ(p["paper_size"], "58mm");
    EXPECT_EQ(p["label_language"], "browser");
    // The previous change had set this to 0. Leaving it out brings back the default 1 rather than
    // the stored value.
    EXPECT_EQ(p["is_active"], 1);
}

TEST_F(PrinterRoutes, UnknownAndForeignIdsAreNotFoundAndNothingIsWritten) {
    printer("p-theirs", std::string("out-9"));
    const std::string body_text = R"({"name":"X","connection_type":"usb","address":"Q"})";
    // A printer of another business gets the same answer as an id that does not exist, so the
    // reply does not reveal that the row is there.
    for (const char* id : {"p-none", "p-theirs"}) {
        EXPECT_EQ(get(std::string("/printers/") + id).status, 404);
        auto changed = put(std::string("/printers/") + id, body_text);
        EXPECT_EQ(changed.status, 404) << changed.body;
        EXPECT_EQ(error_of(changed), "Printer not found");
        auto deleted = del(std::string("/printers/") + id);
        EXPECT_EQ(deleted.status, 404);
        EXPECT_EQ(deleted.body, R"({"error":"Printer not found"})");
    }
    EXPECT_EQ(outbox_of("printer"), 0);
    // printer() names its rows "P " plus the id, so this is the name as planted.
    EXPECT_EQ(scalar("SELECT name FROM outlet_printers WHERE id = 'p-theirs'"), "P p-theirs");
}

TEST_F(PrinterRoutes, OutletsAreTheCallersAndBlankMeansShared) {
    // The outlet is held as raw JSON, quotes included, because it is spliced into the body as it
    // stands.
    const struct {
        const char* outlet;
        int status;
    } cases[] = {{R"("out-9")", 400}, {R"("nowhere")", 400}};
    for (const auto& c : cases) {
        auto r = post("/printers", std::string(R"({"outlet_id":)") + c.outlet +
                                       R"(,"name":"X","connection_type":"usb","address":"Q"})");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, R"({"error":"Outlet not found"})");
    }
    EXPECT_EQ(printers(), 0);
    EXPECT_EQ(outbox_of("printer"), 0);

    // Spaces are trimmed before the outlet is looked up: three blanks leave nothing and mean
    // shared, and " out-2 " below becomes "out-2".
    auto shared = post("/printers", R"({"outlet_id":"   ","name":"X","connection_type":"usb","address":"Q"})");
    ASSERT_EQ(shared.status, 201);
    EXPECT_EQ(body(shared)["outlet_id"], nullptr);
    auto padded = post("/printers", R"({"outlet_id":" out-2 ","name":"X","connection_type":"usb","address":"Q"})");
    ASSERT_EQ(padded.status, 201);
    EXPECT_EQ(body(padded)["outlet_id"], "out-2");
}

TEST_F(PrinterRoutes, NetworkAddressesMustBeHostsBeforeAnythingIsStored) {
    for (const char* address : {"", "bad host", "host:0", "host:65536", "host:abc", "-lead.local", "a..b",
                                "http://10.0.0.1/x", "10.0.0.1\\r\\nX", "300.1.1.1"}) {
        auto r = post("/printers",
                      std::string(R"({"name":"X","connection_type":"network","address":")") + address + "\"}");
        EXPECT_EQ(r.status, 400) << address << ": " << r.body;
        EXPECT_EQ(error_of(r),
                  "A network printer's address must be a host name or an IP address, optionally followed by :port");
    }
    EXPECT_EQ(printers(), 0);
    // The accepted side of the same limits: the port is optional and may go up to 65535, and
    // hyphens, underscores and capitals are allowed in a host name.
    for (const char* address : {"10.0.0.1", "10.0.0.1:9101", "kitchen-1.local", "PRN_2:65535"}) {
        auto r = post("/printers",
                      std::string(R"({"name":"X","connection_type":"network","address":")") + address + "\"}");
        EXPECT_EQ(r.status, 201) << address << ": " << r.body;
    }
    // Other transports name their device as they like.
    EXPECT_EQ(post("/printers", R"({"name":"X","connection_type":"usb","address":"Kitchen Printer USB-1"})").status,
              201);
    printer("p-1", std::string("out-1"));
    // A change is held to the same rule as a create, and the stored address must still be the one
    // printer() gave the row.
    EXPECT_EQ(put("/printers/p-1", R"({"name":"X","connection_type":"network","address":"a b"})").status, 400);
    EXPECT_EQ(scalar("SELECT address FROM outlet_printers WHERE id = 'p-1'"), "10.0.0.9");
}

TEST_F(PrinterRoutes, DeleteTwiceAnswers204Then404) {
    printer("p-1", std::string("out-1"));
    auto r = del("/printers/p-1");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(outbox("printer", "p-1", "delete"), 1);
    EXPECT_EQ(del("/printers/p-1").status, 404);
    EXPECT_EQ(printers(), 0);
}

TEST_F(PrinterRoutes, ListFiltersOnAnUnpairedTerminal) {
    printer("p-1", std::string("out-1"));
    printer("p-2", std::string("out-2"));
    printer("p-shared", std::nullopt);
    printer("p-theirs", std::string("out-9"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"p-1", "p-2", "p-shared"}));
    // A filter on an outlet also returns the shared printers, since that outlet can use them.
    EXPECT_EQ(listed("?outlet_id=out-1"), (std::vector<std::string>{"p-1", "p-shared"}));
    // An empty value is not the same as no parameter: it selects only the printers without an
    // outlet, where no parameter lists the whole business.
    EXPECT_EQ(listed("?outlet_id="), (std::vector<std::string>{"p-shared"}));
    // Another business's outlet is no error here. It just matches nothing, which leaves the shared
    // printer, and p-theirs stays hidden.
    EXPECT_EQ(listed("?outlet_id=out-9"), (std::vector<std::string>{"p-shared"}));

    // Any signed-in caller reads; writing needs devices:manage.
    as("cashier");
    EXPECT_EQ(listed(), (std::vector<std::string>{"p-1", "p-2", "p-shared"}));
    EXPECT_EQ(get("/printers/p-1").status, 200);
    EXPECT_EQ(post("/printers", R"({"name":"X","connection_type":"usb","address":"Q"})").status, 403);
    EXPECT_EQ(del("/printers/p-1").status, 403);
    // The role stays cashier; the added permission alone turns the 403 above into a 204.
    as("cashier", {"devices:manage"});
    EXPECT_EQ(del("/printers/p-1").status, 204);
}

TEST_F(PrinterRoutes, APairedTerminalKeepsToItsOutlet) {
    printer("p-1", std::string("out-1"));
    printer("p-2", std::string("out-2"));
    printer("p-shared", std::nullopt);
    pair_to("out-1");

    // The query asks for out-2, but the pairing wins and the list is that of out-1 plus the shared
    // printer.
    EXPECT_EQ(listed("?outlet_id=out-2"), (std::vector<std::string>{"p-1", "p-shared"}));
    EXPECT_EQ(get("/printers/p-2").status, 200);  // read by id: no outlet guard

    // With no outlet in the body, a paired terminal creates the printer for its own outlet; an
    // unpaired one would create a shared printer.
    auto own = post("/printers", R"({"name":"X","connection_type":"usb","address":"Q"})");
    ASSERT_EQ(own.status, 201);
    EXPECT_EQ(body(own)["outlet_id"], "out-1");

    const std::string other = R"({"outlet_id":"out-2","name":"X","connection_type":"usb","address":"Q"})";
    auto refused = post("/printers", other);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(body(refused)["error"], "OUTLET_NOT_THIS_TERMINAL");
    // The two directions are refused separately: here the terminal's own printer would move to
    // out-2, and next a printer of out-2 would be changed without naming an outlet.
    EXPECT_EQ(put("/printers/p-1", other).status, 403);
    EXPECT_EQ(error_of(put("/printers/p-2", R"({"name":"X","connection_type":"usb","address":"Q"})")),
              "OUTLET_NOT_THIS_TERMINAL");
    EXPECT_EQ(error_of(del("/printers/p-2")), "OUTLET_NOT_THIS_TERMINAL");

    // Both requests are sent while the braced list is built, before the first check runs, so the
    // delete is tried after the refused change.
    for (const auto& r : {put("/printers/p-shared", R"({"name":"X","connection_type":"usb","address":"Q"})"),
                          del("/printers/p-shared")}) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body,
                  R"({"error":"SHARED_PRINTER_EDIT_IN_ADMIN","message":"This printer is shared by every outlet. )"
                  R"(Change it in the admin app."})");
    }
    EXPECT_EQ(outbox_of("printer"), 1);  // the one create
    // Three planted rows and the one created: no refused delete removed anything and no refused
    // create added a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outlet_printers"), 4);

    // The terminal's own printer can be changed. The missing outlet keeps out-1 here, where the
    // same body on an unpaired terminal would have made the printer shared.
    auto mine = put("/printers/p-1", R"({"name":"Mine","connection_type":"usb","address":"Q"})");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(body(mine)["outlet_id"], "out-1");
}

}  // namespace
}  // namespace plivon::printers_test
