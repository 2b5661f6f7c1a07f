// The barcode scanner routes over the real server: the stored row and its
// defaults, the change that replaces the configurable columns whole, the
// refusals (unknown ids, other businesses' outlets, a paired terminal's
// other outlets, bodies that do not decode, missing rights) with nothing
// written, and the outbox rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/scanners/service.hpp"
#include "support/scanner_devices.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::staff_test {
namespace {

using nlohmann::json;

// The base comes by value, so the caller's object stays as it was. update() replaces top-level
// members and adds new ones; a null is stored as a null and does not remove the key, which the
// null cooldown case relies on.
json with(json base, const json& changes) {
    base.update(changes);
    return base;
}

// Each test goes through the HTTP routes with these helpers and checks the table and the outbox
// behind them. The usual pattern for a refusal is to take snapshot(), send the requests, and
// compare snapshot() again.
class ScannerRoutes : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // out-9 exists but lies in biz-2. Tests can so tell an outlet of another business from one
        // that is not there at all.
        seed().outlets({{.id = "out-1"}, {.id = "out-2", .name = "Second"}, {.id = "out-9", .business = "biz-2"}});
    }
    // Holds just the four fields without a default. cooldown_ms, auto_add and active are left out
    // on purpose, so that a write with this body shows what the server fills in.
    json body(const std::string& outlet = "out-1") {
        return json{{"outlet_id", outlet}, {"name", "Front"}, {"connection_type", "network"}, {"address", "9000"}};
    }
    // Returns the new scanner's id for use in later paths. A status other than 201 is recorded as
    // a failure but does not stop the test, because EXPECT carries on.
    std::string make(const json& b) {
        auto r = post("/barcode-scanners", b.dump());
        EXPECT_EQ(r.status, 201u) << r.body;
        return json::parse(r.body, nullptr, false).value("id", "");
    }
    std::string make() { return make(body()); }
    // Fetches the row by a separate request, so comparing it with the answer to a write shows that
    // the answer matches what was stored.
    json read(const std::string& id) {
        auto r = get("/barcode-scanners/" + id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // What a refused write must leave: the rows and the outbox as they were.
    std::string snapshot() {
        // Joining NULL with || makes the whole text NULL in SQL, so updated_at falls back to an
        // empty string. The fixed order by id makes two snapshots comparable as plain text.
        auto rows = server_->pool().query_all<std::string>(
            "SELECT id || '|' || outlet_id || '|' || name || '|' || connection_type || '|' || address || '|' || "
            "cooldown_ms || '|' || auto_add || '|' || active || '|' || COALESCE(updated_at, '') FROM barcode_scanners "
            "ORDER BY id");
        std::string out;
        for (const auto& row : *rows) out += row + "\n";
        // The outbox count is the last line of the text. One string comparison therefore catches a
        // changed row as well as an entry queued without one.
        return out + std::to_string(outbox_of("barcode_scanner"));
    }
};

TEST_F(ScannerRoutes, CreateStoresTheDefaultsAndAnswersTheRowInColumnOrder) {
    auto r = post("/barcode-scanners", body().dump());
    ASSERT_EQ(r.status, 201u) << r.body;
    const json row = json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    // nlohmann's object sorts keys: check the order on the wire instead.
    EXPECT_EQ(r.body.find("{\"id\":"), 0u) << r.body;
    const std::vector<std::string> order{"id",        "business_id", "outlet_id", "name",   "connection_type",
                                         "address",   "cooldown_ms", "auto_add",  "active", "created_at",
                                         "updated_at"};
    // Each search starts where the previous key was found, so a key that comes too early is not
    // found: with name ahead of outlet_id, the search for name would start past it. The quotes and
    // the colon in the pattern keep id from matching inside business_id.
    std::size_t at = 0;
    for (const auto& key : order) {
        const auto found = r.body.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << r.body;
        at = found;
    }
    // The loop above found eleven named keys; a total of eleven means that the row carries no
    // others.
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(row["business_id"], "biz-1");
    EXPECT_EQ(row["cooldown_ms"], 1500);
    EXPECT_EQ(row["auto_add"], 1);
    EXPECT_EQ(row["active"], 1);
    // The full fraction can be compared because the server runs on the test's clock, and a new row
    // gets the same instant in created_at and updated_at.
    EXPECT_EQ(row["created_at"], "2025-03-01T09:15:02.123456700+00:00");
    EXPECT_EQ(row["updated_at"], row["created_at"]);
    EXPECT_EQ(outbox("barcode_scanner", row["id"].get<std::string>(), "upsert"), 1);
    EXPECT_EQ(read(row["id"]), row);
}

TEST_F(ScannerRoutes, ChangeReplacesTheConfigurableColumnsWhole) {
    json first = body();
    // The scanner starts with none of the defaults (400, false, false), so the first case, which
    // leaves these values out, has to change all three to pass.
    first["cooldown_ms"] = 400;
    first["auto_add"] = false;
    first["active"] = false;
    const std::string id = make(first);
    EXPECT_EQ(read(id)["auto_add"], 0);
    const json created = read(id);

    struct Case {
        const char* what;
        json change;
        json expect;  // members of the stored row
    };
    // The cases run in this order on one scanner, each starting from the row the last one left.
    // The false case stores a cooldown of 0, so the 1500 expected after the null cooldown must be
    // the default and not a value that was kept. Likewise the last case brings the scanner back
    // from out-2 to out-1.
    const std::vector<Case> cases{
        {"absent values go back to their defaults", body(), {{"cooldown_ms", 1500}, {"auto_add", 1}, {"active", 1}}},
        {"false is stored and answered as the number 0",
         with(body(), {{"auto_add", false}, {"active", false}, {"cooldown_ms", 0}}),
         {{"cooldown_ms", 0}, {"auto_add", 0}, {"active", 0}}},
        {"a null cooldown is the default", with(body(), {{"cooldown_ms", nullptr}}), {{"cooldown_ms", 1500}}},
        {"any connection type and address are stored as sent",
         with(body(), {{"connection_type", "bluetooth"}, {"address", ""}, {"name", ""}}),
         {{"connection_type", "bluetooth"}, {"address", ""}, {"name", ""}}},
        {"an outlet id with blanks around is stored trimmed", body("  out-2 \t"), {{"outlet_id", "out-2"}}},
        {"a key that is no field is ignored",
         with(body(), {{"business_id", "biz-2"}, {"id", "other"}, {"created_at", "x"}}),
         {{"business_id", "biz-1"}, {"id", id}}},
    };
    // Stays at the creation time through all rounds. ISO times with the same offset sort as text
    // in time order, so a string comparison is enough.
    std::string last_update = created["updated_at"];
    for (const auto& c : cases) {
        // Set to a whole second, written with Z; the row shows it with +00:00 and no fraction.
        pin("2025-03-02T10:00:00Z");
        auto r = put("/barcode-scanners/" + id, c.change.dump());
        ASSERT_EQ(r.status, 200u) << c.what << ": " << r.body;
        const json row = json::parse(r.body);
        // Looks just at the members the case names; the comparison with read() below covers the
        // rest of the row.
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(row[key], value) << c.what << " " << key;
        EXPECT_EQ(row["created_at"], created["created_at"]) << c.what;
        EXPECT_EQ(row["updated_at"], "2025-03-02T10:00:00+00:00") << c.what;
        EXPECT_GE(row["updated_at"].get<std::string>(), last_update) << c.what;
        EXPECT_EQ(read(id), row) << c.what;
    }
    // One create and six changes leave a single upsert entry, so repeated writes to one scanner
    // share their place in the outbox.
    EXPECT_EQ(outbox("barcode_scanner", id, "upsert"), 1);
}

TEST_F(ScannerRoutes, ASerialScannerMustNameASerialPortOrIsRefusedWithNothingWritten) {
    // Declared first so that it outlives the requests below that use its path.
    test::PseudoTerminal pty;
    const std::string kRefusal =
        "A serial scanner's address must be a serial port (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or "
        "/dev/serial/by-id/*)";
    const std::string id = make(with(body(), {{"connection_type", "serial"}, {"address", "/dev/ttyUSB0"}}));
    // Ports named as the system names them, and a pseudo-terminal where
    // the server allows one (as the tests run it).
    for (const std::string address : {"/dev/ttyS1", "/dev/ttyACM0", "/dev/serial/by-id/usb-Acme_Scanner-if00"}) {
        make(with(body(), {{"connection_type", "serial"}, {"address", address}}));
    }
    make(with(body(), {{"connection_type", "serial"}, {"address", pty.path()}}));

    // Taken after the accepted creates, so that it covers the refusals and nothing else.
    const std::string before = snapshot();
    struct Case {
        const char* what;
        std::string address;
    };
    // The by-id path begins with an accepted folder but climbs out of it: two steps up from
    // /dev/serial/by-id is /dev, which makes it /dev/pts/0. Matching the start of the text alone
    // would let it through. /dev/tty2 is close to /dev/ttyS2 but lacks the letter that makes it a
    // serial port.
    const std::vector<Case> cases{
        {"a user's terminal", "/dev/tty"},
        {"a virtual console", "/dev/tty2"},
        {"a path out of the by-id folder", "/dev/serial/by-id/../../pts/0"},
        {"a file", "/etc/shadow"},
        {"a device that is no terminal", "/dev/null"},
        {"a name of another system", "COM3"},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        // Everything but the address is valid, so the refusal can come from nothing else. The same
        // body goes to create and to change, which must apply the same rule.
        const json b = with(body(), {{"connection_type", "serial"}, {"address", c.address}});
        auto created = post("/barcode-scanners", b.dump());
        EXPECT_EQ(created.status, 400u) << c.what;
        EXPECT_EQ(error_of(created), kRefusal) << c.what;
        auto changed = put("/barcode-scanners/" + id, b.dump());
        EXPECT_EQ(changed.status, 400u) << c.what;
        EXPECT_EQ(error_of(changed), kRefusal) << c.what;
    }
    // Where the server does not allow them, a pseudo-terminal is refused too.
    scanners::allow_pty_scanners(false);
    auto pty_refused = post("/barcode-scanners",
                            with(body(), {{"connection_type", "serial"}, {"address", pty.path()}}).dump());
    // Switched back right after the one request, ahead of the checks, so that later tests in the
    // same process find pseudo-terminals allowed again.
    scanners::allow_pty_scanners(true);
    EXPECT_EQ(pty_refused.status, 400u);
    EXPECT_EQ(error_of(pty_refused), kRefusal);
    // Has to stand before the last create, which adds a row.
    EXPECT_EQ(snapshot(), before);
    // A network scanner's address is not a path.
    make(with(body(), {{"connection_type", "network"}, {"address", "/dev/tty"}}));
}

TEST_F(ScannerRoutes, ListsTheCallersScannersOfOneOutletOrAll) {
    const std::string a = make(), b = make(body("out-2"));
    // Inserted directly because a create through the route would land in the caller's business.
    // The columns not named here take the table's defaults, which are read at the end.
    run("INSERT INTO barcode_scanners (id, business_id, outlet_id, name) VALUES ('other-biz', 'biz-2', 'out-9', 'X')");
    auto ids = [&](const std::string& path) {
        std::vector<std::string> out;
        auto r = get(path);
        EXPECT_EQ(r.status, 200u) << r.body;
        for (const auto& row : json::parse(r.body)) out.push_back(row["id"]);
        // The test makes no claim about the order of the list, and the ids are generated, so both
        // sides are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> both{a, b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(ids("/barcode-scanners"), both);
    EXPECT_EQ(ids("/barcode-scanners?outlet_id=out-2"), std::vector<std::string>{b});
    // Filtering by another business's outlet answers 200 with an empty list, not an error.
    EXPECT_EQ(ids("/barcode-scanners?outlet_id=out-9"), std::vector<std::string>{});
    // A read with no row has the defaults of the table.
    as("owner", {}, "biz-2");
    const json other = read("other-biz");
    // The table's default connection type differs from what a create sends, since that field is
    // required there. created_at is null because no route wrote this row.
    EXPECT_EQ(other["connection_type"], "keyboard_emulation");
    EXPECT_EQ(other["address"], "");
    EXPECT_EQ(other["cooldown_ms"], 1500);
    EXPECT_TRUE(other["created_at"].is_null());
}

TEST_F(ScannerRoutes, DeleteRemovesTheRowAndQueuesItsDeletion) {
    const std::string id = make();
    auto r = del("/barcode-scanners/" + id);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_TRUE(r.body.empty());
    // Counts in the table itself: a row merely marked as deleted would still be found here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM barcode_scanners WHERE id = ?", id), 0);
    EXPECT_EQ(outbox("barcode_scanner", id, "delete"), 1);
    auto again = del("/barcode-scanners/" + id);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(error_of(again), "Barcode scanner not found");
}

TEST_F(ScannerRoutes, UnknownIdsAndOtherBusinessesScannersAreNotFoundWithNothingWritten) {
    run("INSERT INTO barcode_scanners (id, business_id, outlet_id, name) VALUES ('theirs', 'biz-2', 'out-9', 'X')");
    // Gives the caller a scanner of its own, so that the snapshot would also show a write that hit
    // the wrong row.
    make();
    const std::string before = snapshot();
    // One id does not exist and the other belongs to biz-2. The answers must be the same, so a
    // caller cannot learn that the second one exists.
    for (const std::string id : {"no-such-scanner", "theirs"}) {
        auto g = get("/barcode-scanners/" + id);
        EXPECT_EQ(g.status, 404u) << id;
        EXPECT_EQ(error_of(g), "Barcode scanner not found") << id;
        auto u = put("/barcode-scanners/" + id, body().dump());
        EXPECT_EQ(u.status, 404u) << id << " " << u.body;
        EXPECT_EQ(error_of(u), "Barcode scanner not found") << id;
        auto d = del("/barcode-scanners/" + id);
        EXPECT_EQ(d.status, 404u) << id;
        EXPECT_EQ(outbox("barcode_scanner", id, "upsert"), 0) << id;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(scalar("SELECT name FROM barcode_scanners WHERE id = 'theirs'"), "X");
}

TEST_F(ScannerRoutes, AnOutletOutsideTheCallersBusinessIsRefusedBeforeAnythingIsWritten) {
    const std::string id = make();
    const std::string before = snapshot();
    // An outlet of biz-2, an unknown one and two blank ones get the same answer. Blanks are
    // refused here because this caller is not paired; on a paired terminal they stand for its own
    // outlet.
    for (const std::string outlet : {"out-9", "no-such-outlet", "", "   "}) {
        auto c = post("/barcode-scanners", body(outlet).dump());
        EXPECT_EQ(c.status, 400u) << "'" << outlet << "' " << c.body;
        EXPECT_EQ(error_of(c), "Outlet not found");
        auto u = put("/barcode-scanners/" + id, body(outlet).dump());
        EXPECT_EQ(u.status, 400u) << "'" << outlet << "' " << u.body;
        EXPECT_EQ(error_of(u), "Outlet not found");
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ScannerRoutes, APairedTerminalKeepsOnlyItsOwnOutletsScanners) {
    // Both are made before the pairing, since afterwards a create for out-2 is refused.
    const std::string own = make(), theirs = make(body("out-2"));
    pair_to("out-1");
    // A blank outlet is the terminal's own.
    auto blank = put("/barcode-scanners/" + own, body("").dump());
    ASSERT_EQ(blank.status, 200u) << blank.body;
    EXPECT_EQ(json::parse(blank.body)["outlet_id"], "out-1");
    auto created = post("/barcode-scanners", body(" ").dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(json::parse(created.body)["outlet_id"], "out-1");

    // Taken after the two accepted writes above, so that it covers just the refusals.
    const std::string before = snapshot();
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        json body;
    };
    // The first case sends the terminal's own outlet for a scanner stored under out-2, the second
    // the reverse. Both are refused, so the stored outlet and the one sent must each be checked.
    const std::vector<Case> cases{
        {"another outlet's scanner, even moved here", "PUT", "/barcode-scanners/" + theirs, body("out-1")},
        {"this outlet's scanner moved away", "PUT", "/barcode-scanners/" + own, body("out-2")},
        {"a new scanner for another outlet", "POST", "/barcode-scanners", body("out-2")},
        {"another outlet's scanner deleted", "DELETE", "/barcode-scanners/" + theirs, json()},
    };
    for (const auto& c : cases) {
        auto r = c.method == "PUT"    ? put(c.path, c.body.dump())
                 : c.method == "POST" ? post(c.path, c.body.dump())
                                      : del(c.path);
        EXPECT_EQ(r.status, 403u) << c.what << ": " << r.body;
        // This refusal has a code in error and the readable text in message, so both members are
        // checked.
        const json reply = json::parse(r.body, nullptr, false);
        EXPECT_EQ(reply.value("error", ""), "OUTLET_NOT_THIS_TERMINAL") << c.what;
        EXPECT_EQ(reply.value("message", ""),
                  "This terminal can only change its own outlet's settings. Use the admin app for other outlets.")
            << c.what;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ScannerRoutes, BodiesThatDoNotDecodeAndCallersWithoutTheRightAreRefused) {
    const std::string id = make();
    const std::string before = snapshot();
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string starts;
    };
    // auto_add must be a boolean although rows answer it as 0 or 1, so a row that was read cannot
    // be sent back unchanged. The cooldown of 2147483648 is one more than the largest signed
    // 32-bit number.
    const std::vector<Case> cases{
        {"name missing", R"({"outlet_id":"out-1","connection_type":"serial","address":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"address null", R"({"outlet_id":"out-1","name":"n","connection_type":"serial","address":null})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"auto_add a number",
         R"({"outlet_id":"out-1","name":"n","connection_type":"serial","address":"x","auto_add":1})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"cooldown a boolean",
         R"({"outlet_id":"out-1","name":"n","connection_type":"serial","address":"x","cooldown_ms":true})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"cooldown past 32 bits",
         R"({"outlet_id":"out-1","name":"n","connection_type":"serial","address":"x","cooldown_ms":2147483648})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"a key twice", R"({"outlet_id":"out-1","name":"n","name":"m","connection_type":"serial","address":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"not JSON", R"({"outlet_id":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        // Each body goes to create and to change, which have to decode it alike.
        for (const bool create : {true, false}) {
            auto r = create ? post("/barcode-scanners", c.body) : put("/barcode-scanners/" + id, c.body);
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
            EXPECT_NE(r.body.find(c.starts), std::string::npos) << c.what << ": " << r.body;
        }
    }
    // Reading takes any signed-in caller; writing takes devices:manage.
    as("cashier");
    EXPECT_EQ(get("/barcode-scanners").status, 200u);
    EXPECT_EQ(get("/barcode-scanners/" + id).status, 200u);
    EXPECT_EQ(post("/barcode-scanners", body().dump()).status, 403u);
    EXPECT_EQ(put("/barcode-scanners/" + id, body().dump()).status, 403u);
    EXPECT_EQ(del("/barcode-scanners/" + id).status, 403u);
    // Compared before the write below, which is accepted and changes the row.
    EXPECT_EQ(snapshot(), before);
    as("cashier", {"devices:manage"});
    // The role is the same as in the refusals above and just the right is added, so it is the
    // right that decides.
    EXPECT_EQ(put("/barcode-scanners/" + id, body().dump()).status, 200u);
}

}  // namespace
}  // namespace plivon::staff_test
