// A cloud record's one description and what it makes: the pull's reading of
// a row, the NOT NULL columns the precheck reads, and both merges'
// statements with their binds, run on a table of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "areas/common/cloud_record.hpp"
#include "areas/common/cloud_statement.hpp"
#include "db/connection.hpp"
#include "sync/cloud_rows/columns.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::cloud_columns_test {

// A dish of a kitchen that syncs with a cloud: every kind of column the
// description knows.
struct Dish {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(Dish,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, name)
        (std::int64_t, spice, 2)
        (std::string, course, "main")
        (bool, vegan, false)
        (std::optional<double>, cost)
        (std::optional<std::string>, shelf)
        (std::optional<std::string>, recipe)
        (std::optional<std::string>, tag)
        (std::optional<std::string>, note)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
        (std::optional<std::string>, guard)
    )
    // clang-format on
    common::CloudPresence present;
    // Only columns that depart from the plain handling have an entry, and an entry states only
    // what differs. A column without one is read under its own name by its C++ type and written by
    // both merges, except that a newer row leaves the stored id, business_id and created_at alone.
    // The newer and replace settings are independent: shelf is kept by a newer row yet overwritten
    // by a replace.
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "name", .key = "title", .also = "name"},
        {.field = "vegan", .read = common::CloudRead::lenient_flag},
        {.field = "cost", .newer = common::CloudNewer::when_present, .replace = common::CloudReplace::when_present},
        {.field = "shelf", .newer = common::CloudNewer::keep},
        {.field = "recipe", .read = common::CloudRead::json_text},
        {.field = "tag", .read = common::CloudRead::none, .value_sql = "upper(:tag)"},
        {.field = "note", .newer_sql = "COALESCE(excluded.note, dishes.note)", .replace = common::CloudReplace::omit},
        {.field = "updated_at", .replace = common::CloudReplace::table_default},
        {.field = "deleted_at", .replace = common::CloudReplace::clear},
        {.field = "guard", .stored = false},
    };
};

using nlohmann::json;
using sync::cloud_rows::NullableColumn;
using sync::cloud_rows::read_columns;
using sync::cloud_rows::Reader;

Dish read(const json& row) {
    Reader r(row);
    // CloudRead::none leaves the tag to this callback, so each dish read here holds "by hand",
    // whatever the row carries under tag.
    return read_columns<Dish>(r, [&](std::string_view field, Dish& d) {
        if (field == "tag") d.tag = "by hand";
    });
}

TEST(CloudColumns, AReadTakesEachColumnByItsKindUnderItsKeysAndLeavesWhatTheRowLacksToItsDefault) {
    const Dish d = read({{"id", "d-1"},
                         {"title", 7},
                         {"name", "Dal"},
                         {"spice", 4.0},
                         {"course", "starter"},
                         {"vegan", 3},
                         {"cost", nullptr},
                         {"recipe", {{"b", 1}, {"a", 2}}},
                         {"tag", "ignored"},
                         {"guard", "g"}});
    EXPECT_EQ(d.id, "d-1");
    EXPECT_EQ(d.business_id, std::nullopt);
    EXPECT_EQ(d.name, "Dal");   // the second key, the first being no text
    EXPECT_EQ(d.spice, 2);      // 4.0 is no integer: the default
    EXPECT_EQ(d.course, "starter");
    EXPECT_TRUE(d.vegan);       // an integer flag, read leniently
    EXPECT_EQ(d.cost, std::nullopt);
    // An object is kept as its JSON text. nlohmann::json sorts object keys, so b before a in the
    // source comes out as a before b. A value that is already a text, such as "boil" in the
    // statements' tests, is stored without added quotes.
    EXPECT_EQ(d.recipe, R"({"a":2,"b":1})");
    EXPECT_EQ(d.tag, "by hand");
    EXPECT_EQ(d.guard, "g");    // read, though no statement writes it
    // An empty cost alone cannot tell a null from a missing key. The presence record can, and the
    // when_present columns depend on that difference: null overwrites the stored cost, a missing
    // key leaves it.
    const auto cost = common::cloud_field_index<Dish>("cost");
    EXPECT_TRUE(d.present.has(cost));  // present as null
    EXPECT_FALSE(read({{"id", "d-1"}}).present.has(cost));
    // With both keys holding a text, the title wins over the name.
    EXPECT_EQ(read({{"title", "Rice"}, {"name", "Dal"}}).name, "Rice");
}

TEST(CloudColumns, AReadNotesTheFirstTextOutOfBoundsInTheRecordsOrder) {
    // The JSON object sorts its keys, so note comes before shelf in the row itself. Getting shelf
    // as the problem shows that the order of the column list decides, not that of the row.
    const json row = {{"note", std::string("a\xff")}, {"shelf", std::string("b\xff")}};
    Reader r(row);
    (void)read_columns<Dish>(r);
    ASSERT_TRUE(r.problem());
    EXPECT_EQ(*r.problem(), "value of \"shelf\" is not valid UTF-8");
}

TEST(CloudColumns, ThePrecheckReadsTheOptionalColumnsReadByTheirKindFromOneKey) {
    std::vector<std::string> columns;
    columns.reserve(sync::cloud_rows::nullable_columns<Dish>.size());
    for (const NullableColumn& c : sync::cloud_rows::nullable_columns<Dish>) {
        // Column, key and kind are joined into one text, so a single match checks all three. The
        // kinds are turned to numbers from the enum itself, so reordering its values does not
        // break the test.
        columns.push_back(std::string(c.column) + ":" + std::string(c.key) + ":" +
                          std::to_string(static_cast<int>(c.kind)));
    }
    // Not the name (two keys), the recipe (JSON text), the tag (by hand) nor
    // the guard (not stored).
    const auto text = std::to_string(static_cast<int>(NullableColumn::Kind::text));
    const auto real = std::to_string(static_cast<int>(NullableColumn::Kind::real));
    // The order is that of the column list. The spice, course and vegan are absent as well: they
    // are not optional and take a default when the row lacks them, so they can never come out
    // empty.
    EXPECT_THAT(columns,
                ::testing::ElementsAre("id:id:" + text, "business_id:business_id:" + text, "cost:cost:" + real,
                                       "shelf:shelf:" + text, "note:note:" + text, "created_at:created_at:" + text,
                                       "updated_at:updated_at:" + text, "deleted_at:deleted_at:" + text));
}

// Every test gets a fresh dishes table, because an in-memory database lives only as long as its
// connection. The statements are run against it and the stored row is read back as JSON.
class CloudStatements : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        conn_ = std::move(*opened);
        // The defaults of note, created_at and updated_at are texts no dish carries, so a stored
        // value tells whether the table or the record supplied it. There is no guard column, so a
        // statement that wrote the guard would fail here.
        ASSERT_TRUE(conn_->execute_batch(
            "CREATE TABLE dishes (id TEXT PRIMARY KEY, business_id TEXT NOT NULL, name TEXT NOT NULL, spice INTEGER "
            "NOT NULL, course TEXT NOT NULL, vegan INTEGER NOT NULL, cost REAL, shelf TEXT, recipe TEXT, tag TEXT, "
            "note TEXT DEFAULT 'the note', created_at TEXT NOT NULL DEFAULT 'made here', updated_at TEXT NOT NULL "
            "DEFAULT 'changed here', deleted_at TEXT)"));
    }

    // Returns the whole row but its id as one JSON object, so that a test compares all columns at
    // once and a change to an unexpected one shows. Flags come back as SQLite integers: a true
    // vegan reads as 1.
    json stored(const std::string& id) {
        auto row = conn_->query_one<std::string>(
            "SELECT json_object('business_id', business_id, 'name', name, 'spice', spice, 'course', course, 'vegan', "
            "vegan, 'cost', cost, 'shelf', shelf, 'recipe', recipe, 'tag', tag, 'note', note, 'created_at', "
            "created_at, 'updated_at', updated_at, 'deleted_at', deleted_at) FROM dishes WHERE id = ?",
            id);
        EXPECT_TRUE(row.has_value()) << row.error().text();
        // The result has two layers: the query may fail, or it may succeed and find no row. Both
        // give a JSON null, but only the failure is reported above.
        return row && *row ? json::parse(**row) : json(nullptr);
    }

    // Dishes are made by the pull's own reading rather than field by field, so their presence
    // record is filled for the columns written only when present.
    static Dish dish(const json& row) { return read(row); }

    std::unique_ptr<db::Connection> conn_;
};

// The name arrives under title, the first of its two keys. The deleted_at is set on purpose, so
// that a replace, which clears it, differs visibly from a newer row, which carries it.
const json kDish = {{"id", "d-1"},         {"business_id", "b-1"}, {"title", "Dal"},     {"spice", 3},
                    {"course", "starter"}, {"vegan", true},        {"cost", 4.5},        {"shelf", "A"},
                    {"recipe", "boil"},    {"note", "first"},      {"created_at", "c1"}, {"updated_at", "u1"},
                    {"deleted_at", "gone"}};

// Applies changes to a copy of the row. A null under a key with a leading dash removes that key,
// while a null under a plain key is stored as null: {"-cost", nullptr} drops the cost, {"cost",
// nullptr} sends it as null. Tests need both, since the merges treat them differently.
json with(json row, const json& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null() && key.starts_with("-")) {
            row.erase(key.substr(1));
        } else {
            row[key] = value;
        }
    }
    return row;
}

TEST_F(CloudStatements, ANewerRowChangesWhatItMayAndKeepsTheRowsKeyBusinessCreationAndKeptColumns) {
    static const auto newer = common::newer_upsert<Dish>({.table = "dishes"});
    auto first = common::upsert_row(*conn_, newer, dish(kDish));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, db::Connection::Upserted::inserted);
    // The tag is upper case because its value_sql wraps the bound value in upper(), on an insert
    // as well.
    EXPECT_EQ(stored("d-1"), json::parse(R"({"business_id":"b-1","name":"Dal","spice":3,"course":"starter","vegan":1,
        "cost":4.5,"shelf":"A","recipe":"boil","tag":"BY HAND","note":"first","created_at":"c1","updated_at":"u1",
        "deleted_at":"gone"})"));

    // Without a cost or a note, under another business and creation.
    auto second = common::upsert_row(*conn_, newer,
                                     dish(with(kDish, {{"business_id", "b-2"},
                                                       {"title", "Dal fry"},
                                                       {"shelf", "B"},
                                                       {"-cost", nullptr},
                                                       {"-note", nullptr},
                                                       {"created_at", "c2"},
                                                       {"updated_at", "u2"},
                                                       {"deleted_at", nullptr}})));
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(*second, db::Connection::Upserted::updated);
    // Each kept value has its own reason: business_id and created_at belong to the stored row, the
    // shelf is marked keep, the cost was missing from the row, and the note came in empty, so
    // COALESCE fell back to the stored one. The name and updated_at move on, and a null deleted_at
    // brings the dish back to life.
    EXPECT_EQ(stored("d-1"), json::parse(R"({"business_id":"b-1","name":"Dal fry","spice":3,"course":"starter",
        "vegan":1,"cost":4.5,"shelf":"A","recipe":"boil","tag":"BY HAND","note":"first","created_at":"c1",
        "updated_at":"u2","deleted_at":null})"));

    // A cost given as null is carried.
    ASSERT_TRUE(common::upsert_row(*conn_, newer, dish(with(kDish, {{"cost", nullptr}}))));
    EXPECT_EQ(stored("d-1")["cost"], nullptr);
}

TEST_F(CloudStatements, AReplaceInPlaceWritesTheSnapshotsColumnsAndLeavesTheRestAsTheDescriptionSays) {
    static const auto replace = common::replace_upsert<Dish>({.table = "dishes"});
    ASSERT_TRUE(common::write_row(*conn_, replace, dish(kDish)));
    // A new row: the time of change and the note are the table's, the row
    // is live.
    EXPECT_EQ(stored("d-1"), json::parse(R"({"business_id":"b-1","name":"Dal","spice":3,"course":"starter","vegan":1,
        "cost":4.5,"shelf":"A","recipe":"boil","tag":"BY HAND","note":"the note","created_at":"c1",
        "updated_at":"changed here","deleted_at":null})"));
    // Gives the three columns values that neither the record nor the table's defaults would
    // produce. Otherwise a note left alone could not be told from one reset to its default.
    ASSERT_TRUE(conn_->execute("UPDATE dishes SET note = 'mine', updated_at = 'u0', deleted_at = 'x'"));

    ASSERT_TRUE(common::write_row(
        *conn_, replace,
        dish(with(kDish, {{"business_id", "b-2"}, {"shelf", "B"}, {"-cost", nullptr}, {"created_at", "c2"}}))));
    // The note stays "mine" because the replace omits it, while updated_at returns to the table's
    // default and deleted_at is cleared. Unlike a newer row, the replace takes over business_id,
    // created_at and the shelf. The missing cost still keeps 4.5.
    EXPECT_EQ(stored("d-1"), json::parse(R"({"business_id":"b-2","name":"Dal","spice":3,"course":"starter","vegan":1,
        "cost":4.5,"shelf":"B","recipe":"boil","tag":"BY HAND","note":"mine","created_at":"c2",
        "updated_at":"changed here","deleted_at":null})"));
}

// A record whose replace takes the row's place.
struct Note {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(Note,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, text)
        (std::optional<std::string>, pinned)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "pinned", .replace = common::CloudReplace::omit},
    };
};

TEST_F(CloudStatements, AReplacedRowTakesTheTablesDefaultsForWhatTheSnapshotDoesNotWrite) {
    // A description whose replace keeps a column cannot replace the row.
    EXPECT_THROW((void)common::replace_insert<Dish>({.table = "dishes"}), std::logic_error);

    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TABLE notes (id TEXT PRIMARY KEY, business_id TEXT, text TEXT, pinned TEXT DEFAULT 'no', seen TEXT);"
        "INSERT INTO notes VALUES ('n-1', 'b-1', 'old', 'yes', 'seen')"));
    static const auto replace = common::replace_insert<Note>({.table = "notes"});
    Note n;
    n.id = "n-1";
    n.business_id = "b-2";
    n.text = "new";
    // Set only to show that an omitted column's value in the record does not reach the table.
    n.pinned = "ignored";
    ASSERT_TRUE(common::write_row(*conn_, replace, n));
    auto row = conn_->query_one<std::string>(
        "SELECT json_array(business_id, text, pinned, seen) FROM notes WHERE id = 'n-1'");
    ASSERT_TRUE(row.has_value() && row->has_value());
    // The old row is gone, not updated: pinned falls from "yes" to its default "no", and seen,
    // which the description does not know, becomes null.
    EXPECT_EQ(json::parse(**row), json::parse(R"(["b-2", "new", "no", null])"));
}

TEST_F(CloudStatements, AnUpdateNamesItsRowByTheFieldsItsTailNames) {
    static const auto insert = common::newer_upsert<Dish>({.table = "dishes"});
    ASSERT_TRUE(common::upsert_row(*conn_, insert, dish(kDish)));
    // The tail is appended to the statement, and its :id and :business_id are bound from the
    // record's fields of those names, even though a newer row does not change either column.
    static const auto update = common::newer_update<Dish>(
        {.table = "dishes", .tail = " WHERE id = :id AND business_id = :business_id"});
    auto changed = common::execute_row(*conn_, update, dish(with(kDish, {{"title", "Dal tadka"}, {"shelf", "Z"}})));
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_EQ(*changed, 1);
    EXPECT_EQ(stored("d-1")["name"], "Dal tadka");
    EXPECT_EQ(stored("d-1")["shelf"], "A");  // kept by a newer row
    auto other = common::execute_row(*conn_, update, dish(with(kDish, {{"business_id", "b-9"}})));
    ASSERT_TRUE(other.has_value()) << other.error().text();
    // No stored row has the id d-1 under business b-9, so nothing is changed. That is a count of
    // 0, not an error, and the caller must look at the count to notice it.
    EXPECT_EQ(*other, 0);
}

TEST_F(CloudStatements, ATailNamingNoValueTheStatementBindsIsRefusedWhereTheStatementIsMade) {
    // The name is checked while the statement is built, so a misspelt one throws before any
    // database is involved.
    EXPECT_THROW((void)common::newer_upsert<Dish>({.table = "dishes", .tail = " WHERE :nothing = 1"}),
                 std::logic_error);
    // Here guard is a real field of the dish, but it is not stored, so the statement has no value
    // bound for it and the tail is refused like an unknown name.
    EXPECT_THROW((void)common::replace_upsert<Dish>({.table = "dishes", .tail = " WHERE :guard = 1"}),
                 std::logic_error);
    // Inside a quoted literal a colon is text.
    static const auto newer = common::newer_upsert<Dish>({.table = "dishes", .tail = " WHERE ':nothing' != ''"});
    ASSERT_TRUE(common::upsert_row(*conn_, newer, dish(kDish)));
}

}  // namespace plivon::cloud_columns_test
