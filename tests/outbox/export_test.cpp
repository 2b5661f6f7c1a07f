// The export of unsynced rows: the file's content and form, the order of its
// rows, the fingerprints, the rows whose payload cannot be read, and the
// safe write (private file, no partial file, read back and counted).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "outbox/export.hpp"
#include "outbox/priority.hpp"
#include "support/test_db.hpp"

namespace plivon::outbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the push's payload reader: payloads live in a table of the
// test; a type "broken" fails, any other type without a row gives nothing.
FetchOutcome read_payload(db::Connection& conn, std::string_view type, std::string_view id) {
    // The export must tell three outcomes apart: an error means the payload could not be read, an
    // empty optional means there is nothing to send, and a value is the payload. A failed query
    // counts as the first, a missing row as the second.
    if (type == "broken") return std::unexpected(std::string("disk on fire"));
    auto body = conn.query_one<std::string>("SELECT body FROM payloads WHERE type = ? AND id = ?", type, id);
    if (!body) return std::unexpected(body.error().text());
    if (!*body) return std::optional<json>();
    return std::optional<json>(json::parse(**body));
}

// Reads in binary so that tests compare the exact bytes. A file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each test gets a new fixture and so its own database, where pending_sync is the queue and
// payloads feeds read_payload. Tests fill both through queue and payload, call run, then inspect
// the result and the file at path_.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        sql("CREATE TABLE payloads (type TEXT, id TEXT, body TEXT)");
        path_ = db_.dir().path() / "exports" / "unsynced.json";
    }
    // ASSERT leaves only this helper, not the calling test, so after a failed statement the test
    // body still goes on.
    void sql(std::string_view text) {
        auto r = db_.pool().execute(text);
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    // Leaves attempts, last_error and next_attempt_at to the table's defaults, which the first
    // test shows as 0, null and null.
    void queue(std::string_view type, std::string_view id, std::string_view op, std::string_view at) {
        auto r = db_.pool().execute(
            "INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES (?, ?, ?, ?)", type, id,
            op, at);
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    void payload(std::string_view type, std::string_view id, const json& body) {
        auto r = db_.pool().execute("INSERT INTO payloads (type, id, body) VALUES (?, ?, ?)", type, id, body.dump());
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    // Path and time stay the same between calls, so a second run in one test replaces the first
    // file and differs only through the database.
    std::expected<UnsyncedExportResult, std::string> run(const ExportOwner& owner = {}) {
        return export_unsynced_operations(db_.pool(), path_, read_payload, owner, now_);
    }

    test::TestDatabase db_;
    fs::path path_;
    std::chrono::system_clock::time_point now_ = *base::parse_timestamp("2026-12-17T10:33:00.120Z");
};

TEST_F(Export, OneRowInTheFilesExactForm) {
    queue("customer", "c1", "upsert", "2026-12-17 10:00:00");
    payload("customer", "c1", {{"name", "Asha"}, {"id", "c1"}, {"tags", json::array()}, {"extra", json::object()}});
    auto r = run({.business_id = std::string("biz-1"), .outlet_id = std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error();
    // The whole text is compared because the form matters too: sorted keys, two spaces of indent,
    // empty containers on one line and no line break at the end.
    EXPECT_EQ(slurp(path_), R"({
  "business_id": "biz-1",
  "count": 1,
  "exported_at": "2026-12-17T10:33:00.120+00:00",
  "kind": "plivon-unsynced-export",
  "outlet_id": null,
  "rows": [
    {
      "attempts": 0,
      "entity_id": "c1",
      "entity_type": "customer",
      "last_error": null,
      "next_attempt_at": null,
      "operation": "upsert",
      "payload": {
        "extra": {},
        "id": "c1",
        "name": "Asha",
        "tags": []
      },
      "payload_error": null,
      "queued_at": "2026-12-17 10:00:00"
    }
  ]
})");
    EXPECT_EQ(r->path, path_);
    EXPECT_EQ(r->row_count, 1u);
    EXPECT_EQ(r->keys, (std::set<ExportKey>{{"customer", "c1"}}));
    // The fingerprint is the SHA-256 of the operation, a line break and the compact payload with
    // sorted keys. It does not depend on the indented text in the file.
    EXPECT_EQ(r->fingerprints.at({"customer", "c1"}), base::sha256_hex(R"(upsert
{"extra":{},"id":"c1","name":"Asha","tags":[]})"));
}

TEST_F(Export, RowsComeInPushOrderWithTheirStateAndNothingIsChanged) {
    queue("payment", "p1", "upsert", "2026-12-17 09:00:00");
    queue("order", "o2", "upsert", "2026-12-17 09:30:00");
    queue("order", "o1", "upsert", "2026-12-17 09:10:00");
    queue("purchase_order", "po1", "upsert", "2026-12-17 08:00:00");  // no payload reader: ranks last
    queue("bill", "b1", "upsert", "2026-12-17 09:50:00");                // a bill without orders: nothing
    queue("customer", "gone", "delete", "2026-12-17 09:55:00");          // deleted here: nothing
    queue("category", "cat", "upsert", "2026-12-17 11:00:00");
    sql("UPDATE pending_sync SET attempts = 3, last_error = 'refused', next_attempt_at = '2026-12-17 12:00:00' "
        "WHERE entity_id = 'o2'");
    payload("order", "o1", {{"id", "o1"}});
    payload("order", "o2", {{"id", "o2"}});

    auto r = run({.business_id = std::nullopt, .outlet_id = std::string("out-1")});
    ASSERT_TRUE(r.has_value()) << r.error();
    json file = json::parse(slurp(path_));
    std::vector<std::string> order;
    for (const json& row : file["rows"])
        order.push_back(row["entity_type"].get<std::string>() + ":" + row["entity_id"].get<std::string>());
    // Type rank comes first and queue time only decides within a type: the category leads although
    // it was queued last, o1 (09:10) precedes o2 (09:30) although inserted after it, and the
    // purchase order ends the list although it is the oldest.
    EXPECT_EQ(order, (std::vector<std::string>{"category:cat", "customer:gone", "bill:b1", "order:o1", "order:o2",
                                               "payment:p1", "purchase_order:po1"}));
    EXPECT_EQ(file["count"], 7);
    EXPECT_EQ(file["business_id"], nullptr);
    EXPECT_EQ(file["outlet_id"], "out-1");
    const json& o2 = file["rows"][4];
    EXPECT_EQ(o2["attempts"], 3);
    EXPECT_EQ(o2["last_error"], "refused");
    EXPECT_EQ(o2["next_attempt_at"], "2026-12-17 12:00:00");
    // These are customer:gone, bill:b1 and purchase_order:po1. Having no payload is not a failure,
    // so payload_error stays null as well.
    for (int i : {1, 2, 6}) {
        EXPECT_EQ(file["rows"][i]["payload"], nullptr) << i;
        EXPECT_EQ(file["rows"][i]["payload_error"], nullptr) << i;
    }
    // The word none takes the payload's place, so the operation still separates an upsert without
    // payload from a delete.
    EXPECT_EQ(r->fingerprints.at({"purchase_order", "po1"}), base::sha256_hex("upsert\nnone"));
    EXPECT_EQ(r->fingerprints.at({"customer", "gone"}), base::sha256_hex("delete\nnone"));
    // Exporting does not take rows off the queue; all seven are still there.
    EXPECT_EQ(*db_.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM pending_sync"), 7);
}

TEST_F(Export, AnEmptyQueueWritesAnEmptyList) {
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->row_count, 0u);
    json file = json::parse(slurp(path_));
    EXPECT_EQ(file["rows"], json::array());
    EXPECT_EQ(file["business_id"], nullptr);
    // Searched in the raw text because parsing would hide how the empty list is laid out.
    EXPECT_NE(slurp(path_).find("\"rows\": []"), std::string::npos);
}

TEST_F(Export, AnUnreadableRowIsWrittenWithItsErrorAndFailsTheExport) {
    queue("customer", "c1", "upsert", "2026-12-17 10:00:00");
    queue("broken", "x1", "upsert", "2026-12-17 10:00:00");
    payload("customer", "c1", {{"id", "c1"}});
    auto r = run();
    // The call fails, yet the file is still written with both rows, so the readable one is not
    // lost and the other carries its reason.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "1 row(s) could not be read for the export, so it is not complete: broken x1 (disk on fire)");
    json file = json::parse(slurp(path_));
    ASSERT_EQ(file["count"], 2);
    // Finds the broken row at either position, so this test does not depend on how its type is
    // ranked.
    const json& broken = file["rows"][1]["entity_type"] == "broken" ? file["rows"][1] : file["rows"][0];
    EXPECT_EQ(broken["payload"], nullptr);
    EXPECT_EQ(broken["payload_error"], "disk on fire");
}

TEST_F(Export, FingerprintsFollowTheOperationAndThePayload) {
    queue("customer", "c1", "upsert", "2026-12-17 10:00:00");
    queue("customer", "c2", "upsert", "2026-12-17 10:00:00");
    payload("customer", "c1", {{"id", "c1"}, {"name", "A"}});
    payload("customer", "c2", {{"id", "c2"}, {"name", "B"}});
    auto first = run();
    auto second = run();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fingerprints, second->fingerprints);

    sql("UPDATE payloads SET body = '{\"id\":\"c2\",\"name\":\"B2\"}' WHERE id = 'c2'");
    auto changed = run();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->fingerprints.at({"customer", "c1"}), first->fingerprints.at({"customer", "c1"}));
    EXPECT_NE(changed->fingerprints.at({"customer", "c2"}), first->fingerprints.at({"customer", "c2"}));

    // Only the operation changes and the payload stays as it was, which must be enough to change
    // the fingerprint.
    sql("UPDATE pending_sync SET operation = 'delete' WHERE entity_id = 'c1'");
    EXPECT_NE(run()->fingerprints.at({"customer", "c1"}), first->fingerprints.at({"customer", "c1"}));
    // Called directly because run returns an error instead of fingerprints when a row is
    // unreadable. The error text is part of the hashed input.
    EXPECT_EQ(sha256_fingerprint_hex("upsert", FetchOutcome(std::unexpected(std::string("e")))),
              base::sha256_hex("upsert\nunreadable:e"));
}

TEST_F(Export, SecretsInPayloadsAreRedactedInTheFileButNotInTheFingerprint) {
    queue("staff_member", "s1", "upsert", "2026-12-17 10:00:00");
    const json staff = {{"id", "s1"}, {"name", "Ravi"}, {"pin_hash", "$2b$12$abc"}, {"nested", {{"token", "t"}}}};
    payload("staff_member", "s1", staff);
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string text = slurp(path_);
    EXPECT_EQ(text.find("$2b$12$abc"), std::string::npos);
    json row = json::parse(text)["rows"][0]["payload"];
    EXPECT_EQ(row["pin_hash"], "[redacted]");
    EXPECT_EQ(row["nested"]["token"], "[redacted]");
    EXPECT_EQ(row["name"], "Ravi");
    // The expected value is computed from the unredacted payload, so a changed PIN hash still
    // changes the fingerprint although the file shows the same marker.
    EXPECT_EQ(r->fingerprints.at({"staff_member", "s1"}), sha256_fingerprint_hex("upsert", std::optional<json>(staff)));
}

TEST_F(Export, TheFileIsPrivateAndReplacesALeftover) {
    fs::create_directories(path_.parent_path());
    {
        std::ofstream old(path_);
        old << "old";
        // replace_extension turns unsynced.json into unsynced.json.part, the temporary name the
        // export uses. Both streams close at the end of this block, before the export runs.
        std::ofstream part(fs::path(path_).replace_extension("json.part"));
        part << "half";
    }
    ::chmod(fs::path(path_).replace_extension("json.part").c_str(), 0644);
    queue("customer", "c1", "upsert", "2026-12-17 10:00:00");
    ASSERT_TRUE(run().has_value());
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits. The leftover part file was set to 0644, so its mode must
    // not carry over to the new file.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(fs::exists(fs::path(path_).replace_extension("json.part")));
    EXPECT_EQ(json::parse(slurp(path_))["count"], 1);
}

TEST_F(Export, AMissingFolderIsMadeForTheOwnerOnly) {
    // Two folder levels are missing here; the check below covers the inner one, which holds the
    // file.
    path_ = db_.dir().path() / "a" / "b" / "export.json";
    ASSERT_TRUE(run().has_value());
    struct stat st{};
    ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(ExportFile, WriterFailures) {
    EXPECT_EQ(write_export_file("bare-name.json", "{}", 0).error(), "export path has no folder");

    test::TestDatabase db;
    const fs::path dir = db.dir().path();
    const fs::path file = dir / "x.json";
    // The last argument is the number of rows expected in the written file: the list holds 2, so
    // asking for 3 must fail.
    auto miscount = write_export_file(file, R"({"rows":[1,2]})", 3);
    ASSERT_FALSE(miscount.has_value());
    EXPECT_EQ(miscount.error(), "the export at " + file.string() + " holds 2 rows, expected 3");

    auto not_json = write_export_file(file, "{", 0);
    ASSERT_FALSE(not_json.has_value());
    // Only the beginning is compared, since the rest of the message comes from the JSON parser.
    EXPECT_TRUE(not_json.error().starts_with("the export at " + file.string() + " does not read back: "))
        << not_json.error();

    // A folder in the way of the temporary file.
    fs::create_directories(dir / "y.json.part");
    // A directory already has the temporary name, so the file cannot be created there; the check
    // after it makes sure that no y.json appears either.
    auto blocked = write_export_file(dir / "y.json", R"({"rows":[]})", 0);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().rfind("could not create " + (dir / "y.json.part").string() + ": ", 0), 0u)
        << blocked.error();
    EXPECT_FALSE(fs::exists(dir / "y.json"));
}

TEST(ExportFile, DefaultPathAndPriorityExpression) {
    // The time in the name loses its dashes and colons but keeps the milliseconds.
    EXPECT_EQ(default_export_path("/data", *base::parse_timestamp("2026-12-17T10:33:00.120Z")),
              fs::path("/data/unsynced-exports/unsynced-sales-20261217T103300.120Z.json"));
    const std::string expr = push_priority_case("ps.entity_type");
    EXPECT_EQ(expr.rfind("CASE ps.entity_type WHEN 'category' THEN 1 WHEN 'item' THEN 2 ", 0), 0u) << expr;
    // A type missing from the list gets 99 and so sorts after rank 18, the last one listed.
    EXPECT_TRUE(expr.ends_with(" WHEN 'credit_note_item' THEN 18 ELSE 99 END")) << expr;
}

}  // namespace
}  // namespace plivon::outbox
