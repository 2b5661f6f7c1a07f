// The schema that the 78 embedded migrations build, compared with the schema
// the system expects (schema_expectations.hpp), and the data migrations run
// over rows already in place.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "schema/schema_expectations.hpp"
#include "support/query_plan.hpp"

namespace plivon::schema_test {
namespace {

namespace fs = std::filesystem;
using db::DbPool;

// ---------------------------------------------------------------------------
// Rows read from SQLite's schema pragmas.

struct NameRow {
    std::string name;
};
BOOST_DESCRIBE_STRUCT(NameRow, (), (name))

struct ColumnRow {
    std::string name;
    std::string type;
    std::int64_t not_null;
    std::optional<std::string> dflt_value;
    // 0 for a column outside the primary key, otherwise its position in the key counted from 1.
    // Comparing the number, not just whether it is set, also checks the order of a composite key.
    std::int64_t pk;
};
BOOST_DESCRIBE_STRUCT(ColumnRow, (), (name, type, not_null, dflt_value, pk))

struct ForeignKeyRow {
    std::string parent;
    std::string col;
    // NULL when the REFERENCES clause names only the parent table and leaves the column to SQLite.
    // The foreign key test turns that into a visible marker so that it cannot pass for "id".
    std::optional<std::string> target;
    std::string on_delete;
};
BOOST_DESCRIBE_STRUCT(ForeignKeyRow, (), (parent, col, target, on_delete))

struct IndexRow {
    std::string name;
    std::string tbl_name;
    // SQLite stores NULL here for the indexes it makes itself for UNIQUE and PRIMARY KEY. The
    // query that fills this struct filters those out, so a plain string is enough.
    std::string sql;
};
BOOST_DESCRIBE_STRUCT(IndexRow, (), (name, tbl_name, sql))

struct IndexListRow {
    std::string name;
    std::int64_t is_unique;
    // How the index came to be: "c" for CREATE INDEX, "u" for a UNIQUE constraint of the table,
    // "pk" for its primary key. The tests split on this: named indexes must be "c", table
    // constraints are found by "u".
    std::string origin;
    std::int64_t partial;
};
BOOST_DESCRIBE_STRUCT(IndexListRow, (), (name, is_unique, origin, partial))

using test::PlanRow;

struct IndexColumnRow {
    std::int64_t cid;
    std::optional<std::string> name;
    std::int64_t is_desc;
    std::int64_t is_key;
};
BOOST_DESCRIBE_STRUCT(IndexColumnRow, (), (cid, name, is_desc, is_key))

struct TriggerRow {
    std::string name;
    std::string tbl_name;
    std::string sql;
};
BOOST_DESCRIBE_STRUCT(TriggerRow, (), (name, tbl_name, sql))

struct StatRow {
    std::string entity_type;
    // Optional, so that a NULL counter is told apart from 0: comparing an empty optional with 0
    // fails, and the seed test relies on that.
    std::optional<std::int64_t> total_count;
    std::optional<std::int64_t> pending_sync;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(StatRow, (), (entity_type, total_count, pending_sync, updated_at))

struct CursorRow {
    std::string entity_type;
    std::string last_synced_at;
};
BOOST_DESCRIBE_STRUCT(CursorRow, (), (entity_type, last_synced_at))

struct RoleRow {
    std::string id;
    // NULL and '[]' are different states here. Several migrations skip a role with NULL yet extend
    // one with an empty array, so the two must not be folded into one when read.
    std::optional<std::string> permissions;
};
BOOST_DESCRIBE_STRUCT(RoleRow, (), (id, permissions))

// ---------------------------------------------------------------------------
// Helpers.

// A database file in a folder of its own, removed when the test ends.
class TempDatabase {
public:
    // The folder name joins the process id and a counter shared by the whole process, so test
    // processes running side by side and several databases in one process do not meet: process
    // 4120 gets plivon-schema-test-4120-0, then plivon-schema-test-4120-1. A process id can come
    // round again, so a folder left by an earlier run that never reached its destructor is removed
    // before the new one is made.
    TempDatabase() {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() / fmt::format("plivon-schema-test-{}-{}", ::getpid(), counter.fetch_add(1));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~TempDatabase() {
        std::error_code ec;
        // The overload with an error code does not throw when a file cannot be removed; an
        // exception leaving a destructor would end the whole test program.
        fs::remove_all(dir_, ec);
    }
    fs::path path() const { return dir_ / "plivon.db"; }

private:
    fs::path dir_;
};

std::span<const db::SchemaMigration> all_migrations() { return db::embedded_migrations(); }

// Applies the versions up to n that the database lacks.
std::expected<void, std::string> migrate_to(DbPool& pool, std::int64_t n) {
    return db::run_migrations(pool, db::embedded_migrations_up_to(n));
}

// Records a failure and returns null instead of stopping the test, because a fatal assertion can
// only be used in a function returning void. Callers therefore have to check the pointer before
// they use it, as both fixtures do in SetUp.
std::shared_ptr<DbPool> open(const TempDatabase& tmp) {
    auto pool = db::open_pool(tmp.path());
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
    return pool ? *pool : nullptr;
}

// Runs a statement that must succeed.
template <class... Args>
void exec(DbPool& pool, std::string_view sql, const Args&... args) {
    auto r = pool.execute(sql, args...);
    // A fatal assertion leaves only the function it stands in. After a failed statement the test
    // is marked as failed, but the calling test goes on with its next line. The streamed text is
    // evaluated only on failure, so error() is not touched on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << sql << "\n" << r.error().text();
}

// T is named by the caller, either a described row struct or a plain type for a single column; the
// bound arguments are deduced. A failed query marks the test as failed and yields an empty vector,
// so a loop over the result simply runs zero times.
template <class T, class... Args>
std::vector<T> rows(DbPool& pool, std::string_view sql, const Args&... args) {
    auto r = pool.query_all<T>(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << "\n" << (r ? "" : r.error().text());
    return r ? *r : std::vector<T>{};
}

// Reads one value. For a column that may be NULL the caller asks for std::optional as T. On a
// failed query the result is T{}, that is 0, "" or nullopt. That may happen to equal the expected
// value, but the test has already been marked as failed by then.
template <class T, class... Args>
T scalar(DbPool& pool, std::string_view sql, const Args&... args) {
    auto r = pool.query_scalar<T>(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << "\n" << (r ? "" : r.error().text());
    return r ? *r : T{};
}

// Makes SQL texts comparable whatever their layout: each run of blanks, tabs and line ends becomes
// one space, and letters become lower case, those in string literals included. "  AFTER\r\n
// Insert " becomes "after insert". Text searched for in the result must therefore be written in
// lower case with single spaces.
std::string normalize_sql(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A space is only noted here and written once another character follows. Blanks at the
            // start are dropped because the output is still empty, blanks at the end because
            // nothing comes after them.
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        // std::tolower is undefined for negative values other than EOF, and a plain char may be
        // negative for bytes above 127, hence the cast before the call.
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// The permissions of a role as a sorted set; nullopt for NULL, the raw text
// wrapped in one element for a value that is not a JSON array.
std::optional<std::set<std::string>> permission_set(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    // The third argument turns exceptions off: text that is not JSON comes back as a discarded
    // value instead of throwing. A role holding `not json` thus reads as the single element
    // `<raw>not json`, which shows up plainly in a failure message.
    auto j = nlohmann::json::parse(*stored, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::set<std::string>{"<raw>" + *stored};
    std::set<std::string> out;
    // An element that is not a string is kept in its JSON form, so the number 1 becomes "1".
    // Repeated elements fall together in the set, which is why the tests that care about repeats
    // also call permission_entries.
    for (const auto& e : j) out.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

// There are two layers to unwrap: the outer one is empty when the query failed, the inner one when
// no row matched. Both mark the test as failed and return nullopt, the same value that a stored
// NULL gives, so a failure on the role's existence has to be read before the comparison that
// follows it.
std::optional<std::set<std::string>> role_permissions(DbPool& pool, std::string_view id) {
    auto r = pool.query_one<RoleRow>("SELECT id, permissions FROM roles WHERE id = ?", id);
    EXPECT_TRUE(r.has_value() && r->has_value()) << "role " << id;
    if (!r || !r->has_value()) return std::nullopt;
    return permission_set((*r)->permissions);
}

// Permission counts stored in a role's JSON array, duplicates included.
std::int64_t permission_entries(DbPool& pool, std::string_view id) {
    // Counted by SQLite on the stored text, so ["a","a"] gives 2 where permission_set gives one
    // element. Comparing the two numbers shows whether a migration added a permission that the
    // role already held.
    return scalar<std::int64_t>(pool, "SELECT json_array_length(permissions) FROM roles WHERE id = ?", id);
}

// Runs `body` on one borrowed connection with foreign keys off, for rows that
// an older database may hold but a connection enforcing references refuses.
template <class F>
void without_foreign_keys(DbPool& pool, F body) {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = OFF").has_value());
    body(conn->get());
    // Enforcement is restored before the connection returns to the pool, because whoever borrows
    // it next counts on it. A fatal assertion in the body leaves only the lambda, so this line is
    // still reached.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON").has_value());
}

// The organization goes in first because the business names it. Its id is fixed, so a test calls
// this once per database. The statements name only columns that exist from version 9 on, the
// earliest version at which a test inserts a business; tests at much later versions use the same
// two statements.
void insert_business(DbPool& pool, std::string_view id = "biz-1") {
    exec(pool, "INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    exec(pool,
         "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, 'org-1', 'Biz', 'restaurant')",
         id);
}

// The slug also serves as the role's name. The permissions are stored as given, without any check,
// which lets tests plant text that is not JSON; nullopt stores NULL. The business is always
// 'biz-1', so insert_business has to run first with its default id.
void insert_role(DbPool& pool, std::string_view id, std::string_view slug, std::optional<std::string_view> perms) {
    exec(pool, "INSERT INTO roles (id, business_id, name, slug, permissions) VALUES (?, 'biz-1', ?, ?, ?)", id, slug,
         slug, perms);
}

// The buffer has room for the largest digest OpenSSL makes, and len says how much was filled: 48
// bytes for SHA-384, so 96 hex digits. The format pads each byte to two digits, so a byte of 10
// becomes "0a"; without the padding the text would be shorter and no longer comparable.
std::string sha384_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// ---------------------------------------------------------------------------
// The embedded list itself.

TEST(MigrationList, HoldsVersions1To77InOrderWithTheirDescriptions) {
    auto all = all_migrations();
    // The sizes are fatal checks because the loop indexes both lists by the same i. The number is
    // written out on purpose as a second source beside the description table: adding a migration
    // means raising it here and in the checksum test, and adding a description and a checksum.
    ASSERT_EQ(all.size(), 94u);
    ASSERT_EQ(all.size(), kMigrationDescriptions.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(fmt::format("version {}", kMigrationDescriptions[i].first));
        EXPECT_EQ(all[i].version, kMigrationDescriptions[i].first);
        EXPECT_EQ(all[i].description, kMigrationDescriptions[i].second);
    }
}

// The checksum is taken over the bytes of the script, so an editor or a checkout that turns CR LF
// into LF would change it while the SQL still means the same. This test names the cause directly,
// where the checksum test could only say that something changed.
TEST(MigrationList, EveryScriptEndsItsLinesWithCrLf) {
    for (const auto& m : all_migrations()) {
        SCOPED_TRACE(fmt::format("version {}", m.version));
        const std::string_view sql = m.sql;
        ASSERT_FALSE(sql.empty());
        EXPECT_TRUE(sql.ends_with("\r\n"));
        std::size_t bare = 0;
        for (std::size_t i = 0; i < sql.size(); ++i) {
            // The test for i == 0 comes first so that sql[i - 1] is not read before the start of
            // the text. For "a\r\nb\n" the first line feed has its carriage return and the second
            // does not, so the count is 1.
            if (sql[i] == '\n' && (i == 0 || sql[i - 1] != '\r')) ++bare;
        }
        EXPECT_EQ(bare, 0u) << "line feeds without a carriage return";
    }
}

// A landed migration never changes: its checksum is recorded in every database
// it ever ran on, and a changed text makes start-up set that database aside.
TEST(MigrationList, ScriptsAreByteForByteTheLandedOnes) {
    // The strings are pulled in by the preprocessor as the initializer list, in the order of the
    // embedded list. The fixed bound makes one entry too many a compile error.
    static const char* const kSha384[94] = {
#include "schema/migration_sha384.inc"
    };
    auto all = all_migrations();
    ASSERT_EQ(all.size(), 94u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Two separate facts are held against the same string: the hash worked out here from the
        // embedded text, and the checksum that the program carries beside that text. If only the
        // second check fails, the text is as it was and the carried checksum is what differs.
        EXPECT_EQ(sha384_hex(all[i].sql), kSha384[i]) << "version " << all[i].version << " changed";
        EXPECT_EQ(db::to_hex(all[i].checksum), kSha384[i]) << "checksum of version " << all[i].version;
    }
}

// ---------------------------------------------------------------------------
// The structure at version 76. One database, migrated once, read by all.

class SchemaAt76 : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, as applying all embedded versions for each
    // test would repeat the same work. The tests of this fixture share the database and must only
    // read from it; a test that writes belongs in FreshSchema. The members are raw pointers
    // because the suite's set-up and tear-down are static functions that decide themselves when
    // the objects begin and end.
    static void SetUpTestSuite() {
        tmp_ = new TempDatabase();
        auto pool = db::open_pool(tmp_->path());
        ASSERT_TRUE(pool.has_value()) << pool.error();
        // Set only once the pool is open. When opening fails, the assertion before it returns and
        // pool_ stays null, which SetUp checks for each test.
        pool_ = new std::shared_ptr<DbPool>(*pool);
        auto migrated = db::run_migrations(**pool_, all_migrations());
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
    }
    static void TearDownTestSuite() {
        // The pool is closed before the folder that holds its file is deleted, and the null check
        // covers a set-up that never opened it. Both pointers are reset so that the suite can be
        // set up afresh when the tests are repeated in one process.
        if (pool_) (*pool_)->close();
        delete pool_;
        pool_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test's body, so the body does not reach pool()
    // and its dereference of a null pointer.
    void SetUp() override { ASSERT_NE(pool_, nullptr) << "the database could not be opened"; }
    DbPool& pool() { return **pool_; }

    static TempDatabase* tmp_;
    static std::shared_ptr<DbPool>* pool_;
};
TempDatabase* SchemaAt76::tmp_ = nullptr;
std::shared_ptr<DbPool>* SchemaAt76::pool_ = nullptr;

TEST_F(SchemaAt76, HasExactlyTheExpectedTables) {
    std::set<std::string> expected;
    for (const auto& t : kTables) expected.emplace(t.name);
    // A set drops repeats, so this number also fails when a table is listed twice in kTables, not
    // only when one is missing.
    ASSERT_EQ(expected.size(), 82u);

    std::set<std::string> actual;
    // In LIKE an underscore matches any single character, so it is escaped to mean itself; SQLite
    // keeps names starting with "sqlite_" for its own tables, such as the one behind
    // AUTOINCREMENT. The ledger of applied migrations is left out by name. The tables in which a
    // full-text index stores its data are ordinary rows of sqlite_master, so kTables has to list
    // them as well.
    for (const auto& r : rows<NameRow>(pool(),
                                       "SELECT name FROM sqlite_master WHERE type = 'table' "
                                       "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'applied_migrations'")) {
        actual.insert(r.name);
    }
    EXPECT_EQ(actual, expected);
}

TEST_F(SchemaAt76, EveryTableHasItsColumnsInDeclaredOrder) {
    for (const auto& table : kTables) {
        SCOPED_TRACE(std::string(table.name));
        auto cols = rows<ColumnRow>(pool(),
                                    "SELECT name, type, \"notnull\" AS not_null, dflt_value, pk "
                                    "FROM pragma_table_info(?) ORDER BY cid",
                                    table.name);
        std::vector<std::string> got_names, want_names;
        for (const auto& c : cols) got_names.push_back(c.name);
        for (const auto& c : table.columns) want_names.emplace_back(c.name);
        // Compares the names as lists, so a column in the wrong place fails too. It is fatal
        // because the loop below pairs the two lists by index and would run past the end of the
        // shorter one. A mismatch therefore also leaves the later tables unchecked in that run.
        ASSERT_EQ(got_names, want_names);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const auto& got = cols[i];
            const auto& want = table.columns[i];
            SCOPED_TRACE(got.name);
            EXPECT_EQ(got.type, want.type);
            EXPECT_EQ(got.not_null != 0, want.not_null);
            // A null pointer in kTables stands for "no DEFAULT clause". For the rest the source
            // text of the default is compared, so the spelling has to agree with the migration,
            // quotes included; an equivalent expression written in another way does not match.
            if (want.default_value == nullptr) {
                EXPECT_FALSE(got.dflt_value.has_value()) << "default " << got.dflt_value.value_or("");
            } else {
                EXPECT_EQ(got.dflt_value.value_or("<none>"), want.default_value);
            }
            EXPECT_EQ(got.pk, want.pk);
        }
    }
}

TEST_F(SchemaAt76, ForeignKeysReferenceTheParentIdWithTheirDeleteAction) {
    std::map<std::string, std::set<std::tuple<std::string, std::string, std::string>>> expected;
    for (const auto& fk : kForeignKeys) {
        expected[std::string(fk.table)].emplace(fk.column, fk.parent, fk.on_delete);
    }
    for (const auto& table : kTables) {
        SCOPED_TRACE(std::string(table.name));
        std::set<std::tuple<std::string, std::string, std::string>> actual;
        for (const auto& fk : rows<ForeignKeyRow>(pool(),
                                                  "SELECT \"table\" AS parent, \"from\" AS col, \"to\" AS target, "
                                                  "on_delete FROM pragma_foreign_key_list(?)",
                                                  table.name)) {
            // The parent's column is checked on its own, since kForeignKeys does not state it:
            // references here go to "id". A clause without a column shows as "<implicit>" and
            // fails.
            EXPECT_EQ(fk.target.value_or("<implicit>"), "id") << fk.col;
            actual.emplace(fk.col, fk.parent, fk.on_delete);
        }
        // operator[] creates an empty set for a table without an entry in kForeignKeys, so such a
        // table is required to have no foreign keys at all.
        EXPECT_EQ(actual, expected[std::string(table.name)]);
    }
}

TEST_F(SchemaAt76, HasExactlyTheNamedIndexesWithTheirShape) {
    std::map<std::string, IndexRow> actual;
    // Only indexes made by CREATE INDEX have their statement stored. Those that SQLite derives
    // from UNIQUE and PRIMARY KEY have NULL there and are the business of the test on unique
    // constraints.
    for (auto& r : rows<IndexRow>(pool(),
                                  "SELECT name, tbl_name, sql FROM sqlite_master "
                                  "WHERE type = 'index' AND sql IS NOT NULL")) {
        actual.emplace(r.name, r);
    }
    std::set<std::string> want_names, got_names;
    for (const auto& ix : kIndexes) want_names.emplace(ix.name);
    for (const auto& [name, _] : actual) got_names.insert(name);
    // Guards the list itself: two entries of one name in kIndexes would fall together in the set
    // and leave fewer than 81.
    ASSERT_EQ(want_names.size(), 81u);
    EXPECT_EQ(got_names, want_names);

    // In this regex grammar a dot does not match a line end, and a stored statement may span
    // several lines, so [\s\S]* is used to capture the rest of it. The word boundaries keep a name
    // that merely contains "where" from matching.
    const std::regex where_clause(R"(\bWHERE\b([\s\S]*)$)", std::regex::icase);
    for (const auto& ix : kIndexes) {
        SCOPED_TRACE(std::string(ix.name));
        auto it = actual.find(std::string(ix.name));
        // A missing index was already reported by the comparison of the two name sets, so the
        // details are skipped here and the remaining indexes still get checked.
        if (it == actual.end()) continue;
        EXPECT_EQ(it->second.tbl_name, ix.table);

        auto list = rows<IndexListRow>(pool(),
                                       "SELECT name, \"unique\" AS is_unique, origin, partial "
                                       "FROM pragma_index_list(?) WHERE name = ?",
                                       ix.table, ix.name);
        // Fatal, because the next lines read list[0]. An empty list means that the index exists
        // but belongs to another table than the one in kIndexes.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].is_unique != 0, ix.unique);
        EXPECT_EQ(list[0].origin, "c");
        EXPECT_EQ(list[0].partial != 0, ix.where != nullptr);

        std::vector<std::string> cols;
        for (const auto& c : rows<IndexColumnRow>(pool(),
                                                  "SELECT cid, name, \"desc\" AS is_desc, \"key\" AS is_key "
                                                  "FROM pragma_index_xinfo(?) ORDER BY seqno",
                                                  ix.name)) {
            // The trailing entries that SQLite adds to find the table row are not part of the
            // declared index, so they are passed over.
            if (c.is_key == 0) continue;
            // An expression has no column name, so it is written as "<expr>" and kIndexes must use
            // the same marker. An index on (business_id, created_at DESC) reads as "business_id"
            // and "created_at DESC". What the expression says is not visible here, which is why
            // the index on the bills' date has a test of its own.
            std::string col = c.cid == -2 ? "<expr>" : c.name.value_or("?");
            if (c.is_desc != 0) col += " DESC";
            cols.push_back(col);
        }
        EXPECT_EQ(cols, std::vector<std::string>(ix.columns.begin(), ix.columns.end()));

        std::smatch m;
        const std::string& sql = it->second.sql;
        if (ix.where == nullptr) {
            EXPECT_FALSE(std::regex_search(sql, m, where_clause)) << sql;
        } else {
            ASSERT_TRUE(std::regex_search(sql, m, where_clause)) << sql;
            // Both sides go through normalize_sql, so line breaks and letter case in the migration
            // do not matter, but the order of the conditions does.
            EXPECT_EQ(normalize_sql(m[1].str()), normalize_sql(ix.where));
        }
    }
}

// The expression index serves the bill list's filter on date(business_date).
TEST_F(SchemaAt76, BillDateExpressionIndexIndexesTheDateOfBusinessDate) {
    auto sql = scalar<std::string>(pool(), "SELECT sql FROM sqlite_master WHERE name = 'idx_bills_business_date'");
    EXPECT_NE(normalize_sql(sql).find("(business_id, date(business_date))"), std::string::npos) << sql;
}

// A bill's orders are found through the bill. The business's own index of
// its live orders matches these conditions too, and a plan through it walks
// every order the business ever took: on a year of orders each read of a
// bill took a tenth of a second.
TEST_F(SchemaAt76, ABillsOrdersAreFoundThroughTheBill) {
    // The four lists of conditions run from the most specific to the bare bill id. The first ones
    // also name the business or the live rows, which makes other indexes possible; the planner has
    // to choose the bill's index for each of them.
    for (const char* conditions :
         {"bill_id = 'b' AND business_id = 'z' AND deleted_at IS NULL", "bill_id = 'b' AND deleted_at IS NULL",
          "bill_id = 'b' AND business_id = 'z'", "bill_id = 'b'"}) {
        const auto plan = rows<PlanRow>(
            pool(), fmt::format("EXPLAIN QUERY PLAN SELECT id, subtotal FROM orders WHERE {}", conditions));
        // One row means one step: a single search of the table, with no separate sort and no
        // second lookup. It is fatal because plan[0] is read next.
        ASSERT_EQ(plan.size(), 1u) << conditions;
        // Matches SQLite's own wording of a plan step, such as "USING INDEX idx_orders_bill_...
        // (bill_id=?". The open suffix accepts more than one index of that prefix, while
        // "(bill_id=?" demands that the bill is the leading search term and not a filter applied
        // to rows found in another way.
        EXPECT_TRUE(std::regex_search(plan[0].detail, std::regex(R"(USING INDEX idx_orders_bill_\w+ \(bill_id=\?)")))
            << conditions << ": " << plan[0].detail;
    }
}

TEST_F(SchemaAt76, UniqueTableConstraintsAreExactlyTheExpectedOnes) {
    std::set<std::pair<std::string, std::vector<std::string>>> expected, actual;
    for (const auto& u : kUniqueConstraints) {
        // The columns are kept as a list, not a set, since the order in a UNIQUE constraint
        // decides which lookups its index can serve. A swapped pair of columns therefore fails.
        expected.emplace(std::string(u.table), std::vector<std::string>(u.columns.begin(), u.columns.end()));
    }
    for (const auto& table : kTables) {
        // Origin 'u' limits this to constraints written in CREATE TABLE. Unique indexes made by a
        // statement of their own have origin 'c' and are compared, with their WHERE clause, in the
        // test of the named indexes.
        for (const auto& ix : rows<IndexListRow>(pool(),
                                                 "SELECT name, \"unique\" AS is_unique, origin, partial "
                                                 "FROM pragma_index_list(?) WHERE origin = 'u'",
                                                 table.name)) {
            std::vector<std::string> cols;
            for (const auto& c : rows<IndexColumnRow>(pool(),
                                                      "SELECT cid, name, \"desc\" AS is_desc, \"key\" AS is_key "
                                                      "FROM pragma_index_xinfo(?) WHERE \"key\" = 1 ORDER BY seqno",
                                                      ix.name)) {
                cols.push_back(c.name.value_or("?"));
            }
            actual.emplace(std::string(table.name), cols);
        }
    }
    EXPECT_EQ(actual, expected);
}

TEST_F(SchemaAt76, HasTheOutboxAndMenuVersionTriggersAndNoOther) {
    auto triggers = rows<TriggerRow>(
        pool(), "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    std::map<std::string, TriggerRow> by_name;
    for (auto& t : triggers) by_name.emplace(t.name, t);
    // The set grows as the blocks below go along: each adds the names it is about to look up, then
    // checks the trigger's table and text. A name that is missing is skipped there and reported by
    // the comparison of the whole sets further down, which also finds triggers that nobody
    // expected. A new trigger therefore needs an entry in one of the blocks.
    std::set<std::string> expected = {"update_pending_stats_after_delete", "update_pending_stats_after_insert"};
    // Every write of the menu's tables raises the menu version.
    for (const char* table :
         {"items", "categories", "item_variants", "item_addons", "item_outlets", "variant_outlets", "addon_outlets"}) {
        for (const char* event : {"insert", "update", "delete"}) {
            const std::string name = fmt::format("menu_version_{}_{}", table, event);
            expected.insert(name);
            auto it = by_name.find(name);
            if (it == by_name.end()) continue;
            EXPECT_EQ(it->second.tbl_name, table);
            const std::string sql = normalize_sql(it->second.sql);
            EXPECT_NE(sql.find(fmt::format("after {} on {}", event, table)), std::string::npos) << sql;
            // Searched in the normalized text, so the wanted words are in lower case with single
            // spaces. Only this fragment is required; the rest of the trigger's body is free.
            EXPECT_NE(sql.find("update menu_version set version = version + 1"), std::string::npos) << sql;
        }
    }
    // Every change of the rows kept in memory between writes (printers,
    // printer groups, staff names, outlets, the time zone setting) raises
    // their version.
    for (const auto& [name, table] :
         std::vector<std::pair<std::string, std::string>>{{"rare_rows_printer_insert", "outlet_printers"},
                                                          {"rare_rows_printer_update", "outlet_printers"},
                                                          {"rare_rows_printer_delete", "outlet_printers"},
                                                          {"rare_rows_group_insert", "printer_groups"},
                                                          {"rare_rows_group_update", "printer_groups"},
                                                          {"rare_rows_group_delete", "printer_groups"},
                                                          {"rare_rows_staff_insert", "staff_members"},
                                                          {"rare_rows_staff_update", "staff_members"},
                                                          {"rare_rows_staff_delete", "staff_members"},
                                                          {"rare_rows_outlet_insert", "outlets"},
                                                          {"rare_rows_outlet_update", "outlets"},
                                                          {"rare_rows_outlet_delete", "outlets"},
                                                          {"rare_rows_zone_insert", "settings"},
                                                          {"rare_rows_zone_update", "settings"},
                                                          {"rare_rows_zone_delete", "settings"}}) {
        // The table is paired with each name because the middle part of the name is a short form:
        // "group" stands on printer_groups and "zone" on settings, so it could not be derived the
        // way the menu triggers are.
        expected.insert(name);
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        EXPECT_EQ(it->second.tbl_name, table);
        EXPECT_NE(normalize_sql(it->second.sql).find("update cache_versions set version = version + 1"),
                  std::string::npos)
            << it->second.sql;
    }
    // The sales per item and day follow every write of the lines, their
    // orders' bill and the bills.
    for (const auto& [name, table] :
         std::vector<std::pair<std::string, std::string>>{{"report_item_days_line_insert", "order_items"},
                                                          {"report_item_days_line_update", "order_items"},
                                                          {"report_item_days_line_delete", "order_items"},
                                                          {"report_item_days_order_insert", "orders"},
                                                          {"report_item_days_order_update", "orders"},
                                                          {"report_item_days_order_delete", "orders"},
                                                          {"report_item_days_bill_insert", "bills"},
                                                          {"report_item_days_bill_update", "bills"},
                                                          {"report_item_days_bill_delete", "bills"}}) {
        expected.insert(name);
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        EXPECT_EQ(it->second.tbl_name, table);
        EXPECT_NE(normalize_sql(it->second.sql).find("insert into report_item_days"), std::string::npos)
            << it->second.sql;
    }
    // Every write of the rows an item's availability is made of raises
    // their version.
    for (const auto& [what, table] :
         std::vector<std::pair<std::string, std::string>>{{"items", "items"},
                                                          {"ingredient", "item_ingredients"},
                                                          {"mark", "item_stock"},
                                                          {"level", "inventory_levels"},
                                                          {"movement", "inventory_transactions"},
                                                          {"order", "orders"},
                                                          {"line", "order_items"},
                                                          {"bill", "bills"},
                                                          {"payment", "bill_payments"},
                                                          {"hold", "held_orders"},
                                                          {"hold_line", "held_order_items"},
                                                          {"outlet", "outlets"},
                                                          {"oversell", "settings"}}) {
        for (const char* event : {"insert", "update", "delete"}) {
            // For the pair "line" and "order_items" this gives stock_rows_line_insert,
            // stock_rows_line_update and stock_rows_line_delete, each of which must sit on
            // order_items.
            const std::string name = fmt::format("stock_rows_{}_{}", what, event);
            expected.insert(name);
            auto it = by_name.find(name);
            if (it == by_name.end()) continue;
            EXPECT_EQ(it->second.tbl_name, table);
            const std::string sql = normalize_sql(it->second.sql);
            // Only the event is looked for, with a space after it, since the table was checked
            // through tbl_name. That accepts both "after update on orders" and "after update of
            // bill_id on orders", so a trigger may be narrowed to some columns.
            EXPECT_NE(sql.find(fmt::format("after {} ", event)), std::string::npos) << sql;
            // The WHERE clause is part of the text here: cache_versions holds its counters by
            // name, and raising another one would leave readers of the stock rows with a version
            // that never moved.
            EXPECT_NE(sql.find("update cache_versions set version = version + 1 where name = 'stock_rows'"),
                      std::string::npos)
                << sql;
        }
    }
    // Every insert, delete and change of a name or phone of a customer
    // follows into the search's trigram index.
    for (const auto& [event, head] :
         std::vector<std::pair<std::string, std::string>>{{"insert", "after insert on customers"},
                                                          {"update", "after update of rowid, name, phone on customers"},
                                                          {"delete", "after delete on customers"}}) {
        // Each event needs two triggers, one for customers_search and one for
        // customers_search_inner, with the same head. An update that sets none of rowid, name and
        // phone fires neither of them.
        const std::string name = "customers_search_" + event;
        expected.insert(name);
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        EXPECT_EQ(it->second.tbl_name, "customers");
        const std::string sql = normalize_sql(it->second.sql);
        EXPECT_NE(sql.find(head), std::string::npos) << sql;
        EXPECT_NE(sql.find("customers_search"), std::string::npos) << sql;
        const std::string inner = "customers_search_inner_" + event;
        expected.insert(inner);
        auto in = by_name.find(inner);
        if (in == by_name.end()) continue;
        EXPECT_EQ(in->second.tbl_name, "customers");
        const std::string inner_sql = normalize_sql(in->second.sql);
        EXPECT_NE(inner_sql.find(head), std::string::npos) << inner_sql;
        EXPECT_NE(inner_sql.find("customers_search_inner"), std::string::npos) << inner_sql;
    }
    // Every id a staff row takes is known from then on.
    for (const auto& [name, head] : std::vector<std::pair<std::string, std::string>>{
             {"known_staff_ids_insert", "after insert on staff_members"},
             {"known_staff_ids_update", "after update of id on staff_members"}}) {
        expected.insert(name);
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        EXPECT_EQ(it->second.tbl_name, "staff_members");
        const std::string sql = normalize_sql(it->second.sql);
        // The update trigger is tied to the id column, so a row that is given another id has the
        // new one recorded too. The data migration test of version 97 runs through exactly that
        // case.
        EXPECT_NE(sql.find(head), std::string::npos) << sql;
        EXPECT_NE(sql.find("insert into known_staff_ids"), std::string::npos) << sql;
    }
    std::set<std::string> actual;
    for (const auto& [name, _] : by_name) actual.insert(name);
    EXPECT_EQ(actual, expected);
    // Fatal, because operator[] on the map would otherwise add an empty row for a missing name and
    // the next comparisons would complain about blank text instead of the missing trigger.
    ASSERT_TRUE(by_name.contains("update_pending_stats_after_delete"));
    EXPECT_EQ(by_name["update_pending_stats_after_delete"].tbl_name, "pending_sync");
    EXPECT_NE(normalize_sql(by_name["update_pending_stats_after_delete"].sql).find("after delete on pending_sync"),
              std::string::npos);
    ASSERT_TRUE(by_name.contains("update_pending_stats_after_insert"));
    EXPECT_EQ(by_name["update_pending_stats_after_insert"].tbl_name, "pending_sync");
    EXPECT_NE(normalize_sql(by_name["update_pending_stats_after_insert"].sql).find("after insert on pending_sync"),
              std::string::npos);
}

TEST_F(SchemaAt76, SeedsTheOutboxStatisticsOfTwentyTwoTypes) {
    const std::vector<std::string> expected = {"category",
                                               "item",
                                               "item_variant",
                                               "item_addon",
                                               "item_ingredient",
                                               "venue_table",
                                               "order",
                                               "bill",
                                               "bill_payment",
                                               "customer",
                                               "staff_member",
                                               "role",
                                               "printer",
                                               "inventory_level",
                                               "inventory_transaction",
                                               "supplier",
                                               "purchase_order",
                                               "loyalty_account",
                                               "loyalty_transaction",
                                               "coupon",
                                               "coupon_redemption",
                                               "setting"};
    // Reading by rowid gives the rows in the order in which they were inserted, so the expected
    // list pins the order of the seeds as well as their names.
    auto stats = rows<StatRow>(pool(),
                               "SELECT entity_type, total_count, pending_sync, updated_at FROM sync_entity_stats "
                               "ORDER BY rowid");
    std::vector<std::string> types;
    for (const auto& s : stats) {
        types.push_back(s.entity_type);
        EXPECT_EQ(s.total_count, 0) << s.entity_type;
        EXPECT_EQ(s.pending_sync, 0) << s.entity_type;
        // regex_match has to cover the whole text: the form is that of SQLite's datetime(), such
        // as "2024-05-01 10:00:00", with a space and without a zone or fractions.
        EXPECT_TRUE(std::regex_match(s.updated_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << s.updated_at;
    }
    EXPECT_EQ(types, expected);
}

TEST_F(SchemaAt76, SeedsEveryPullCursorAtTheEpoch) {
    const std::vector<std::string> expected = {
        // base schema
        "categories", "items", "item_variants", "item_addons", "tables", "staff_members", "orders", "order_items",
        "bills", "payments", "settings", "customers", "staff_roles", "suppliers",
        // later versions, in version order ("suppliers" of version 59 exists already)
        "outlet_printers", "item_outlets", "item_modifiers", "outlets", "business_sessions", "variant_outlets",
        "addon_outlets", "counters", "barcode_scanners", "item_stock", "expense_categories", "item_suppliers",
        "inventory_movements", "petty_cash_transactions"};
    // Ordered by rowid, that is by the order of seeding. A cursor seeded by a new migration
    // belongs at the end of the expected list, while a type that is seeded a second time keeps its
    // first place and appears once.
    auto cursors = rows<CursorRow>(pool(), "SELECT entity_type, last_synced_at FROM entity_sync_state ORDER BY rowid");
    std::vector<std::string> types;
    for (const auto& c : cursors) {
        types.push_back(c.entity_type);
        EXPECT_EQ(c.last_synced_at, "1970-01-01T00:00:00Z") << c.entity_type;
    }
    EXPECT_EQ(types, expected);
}

TEST_F(SchemaAt76, LedgerHoldsEverySuccessfulVersion) {
    const auto count = static_cast<std::int64_t>(kMigrationDescriptions.size());
    // Three checks that complete one another: the number of successful rows, the highest version
    // among them, and below that the match of each version with its description. The count alone
    // would accept a wrong version, the maximum alone a gap.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM applied_migrations WHERE success"), count);
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT MAX(version) FROM applied_migrations WHERE success"),
              kMigrationDescriptions.back().first);
    nlohmann::json described = nlohmann::json::array();
    for (const auto& [version, description] : kMigrationDescriptions) {
        // A brace list whose first element is a number becomes a JSON array, so the result has the
        // form [[1,"..."],[2,"..."]]. It is bound as one parameter, and json_each unfolds it into
        // rows that can be joined with the ledger.
        described.push_back({version, std::string(description)});
    }
    EXPECT_EQ(scalar<std::int64_t>(
                  pool(),
                  "SELECT COUNT(*) FROM applied_migrations a JOIN json_each(?) d "
                  "ON json_extract(d.value, '$[0]') = a.version AND json_extract(d.value, '$[1]') = a.description",
                  described.dump()),
              count);
}

// ---------------------------------------------------------------------------
// Behaviour of the schema at version 76, each on a database of its own
// (pool connections enforce foreign keys).

class FreshSchema : public ::testing::Test {
protected:
    // Each test gets its own database with all embedded versions applied and three parent rows:
    // organization 'org-1', business 'biz-1' and outlet 'out-1'. The statements in the tests and
    // in the constraint cases refer to these ids, so changing one here breaks them.
    void SetUp() override {
        pool_ = open(tmp_);
        ASSERT_TRUE(pool_);
        auto migrated = db::run_migrations(*pool_, all_migrations());
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
        insert_business(*pool_);
        exec(*pool_, "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed, so the pool may still be null.
        if (pool_) pool_->close();
    }
    DbPool& pool() { return *pool_; }

    // Members are destroyed in reverse order, so the pool goes first and the folder with its file
    // last. Swapping the two declarations would remove the file while the pool still held it.
    TempDatabase tmp_;
    std::shared_ptr<DbPool> pool_;
};

TEST_F(FreshSchema, OutboxTriggersCountRecordingsPerSeededType) {
    auto pending = [&](std::string_view type) {
        return scalar<std::int64_t>(pool(), "SELECT pending_sync FROM sync_entity_stats WHERE entity_type = ?", type);
    };
    exec(pool(), "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('bill', 'b1', 'create')");
    exec(pool(), "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('bill', 'b2', 'create')");
    EXPECT_EQ(pending("bill"), 2);

    // A replaced row fires no delete trigger: the counter counts recordings.
    exec(pool(),
         "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation) VALUES ('bill', 'b1', 'update')");
    // With its default settings SQLite fires no delete triggers for a row that REPLACE pushes out.
    // The two creates made 2, the replacing insert adds 1 and nothing is taken away: the counter
    // says 3 while the table holds 2 rows.
    EXPECT_EQ(pending("bill"), 3);
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM pending_sync"), 2);

    // The delete takes one off the 3, which leaves 2 although a single row remains. The counter is
    // thus not a row count, and code that needs the real length of the queue has to count the
    // rows.
    exec(pool(), "DELETE FROM pending_sync WHERE entity_id = 'b1'");
    EXPECT_EQ(pending("bill"), 2);

    // Never below 0.
    exec(pool(), "UPDATE sync_entity_stats SET pending_sync = 0 WHERE entity_type = 'bill'");
    exec(pool(), "DELETE FROM pending_sync WHERE entity_id = 'b2'");
    EXPECT_EQ(pending("bill"), 0);

    // A type without a statistics row is queued and counted nowhere.
    exec(pool(), "INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('credit_note', 'c1', 'create')");
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sync_entity_stats WHERE entity_type = 'credit_note'"),
              0);
    // The sum over all types shows that the credit note was not booked under some other type
    // either; the bill's counter was brought back to 0 before.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT SUM(pending_sync) FROM sync_entity_stats"), 0);

    // Queueing a row again resets its batch refusals to the default.
    exec(pool(), "UPDATE pending_sync SET batch_refusals = 3, attempts = 2 WHERE entity_id = 'c1'");
    exec(pool(),
         "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation) VALUES ('credit_note', 'c1', "
         "'update')");
    // The replacement is a new row, so columns that the statement does not name take their
    // defaults. The sum was 3 + 2 = 5 before and must be 0 now; as neither counter is expected to
    // be negative, one sum covers both.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT batch_refusals + attempts FROM pending_sync WHERE entity_id = 'c1'"),
              0);
}

// Each case: set-up statements, then one statement that must fail (expect_ok
// false) or succeed.
struct ConstraintCase {
    // Becomes part of the gtest name, which allows only letters, digits and underscores, and has
    // to be unique within the suite.
    const char* name;
    // Run in order before the statement under test, on a database that already holds the rows of
    // FreshSchema. They must all succeed, or the outcome of the case says nothing about its
    // constraint.
    std::vector<const char*> setup;
    const char* statement;
    bool expect_ok;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class SchemaConstraints : public FreshSchema, public ::testing::WithParamInterface<ConstraintCase> {};

TEST_P(SchemaConstraints, Hold) {
    const auto& c = GetParam();
    for (const char* s : c.setup) exec(pool(), s);
    auto r = pool().execute(c.statement);
    if (c.expect_ok) {
        EXPECT_TRUE(r.has_value()) << c.statement << "\n" << r.error().text();
    } else {
        // Fatal, since error() may only be read from a result that failed.
        ASSERT_FALSE(r.has_value()) << c.statement;
        // Asks for a constraint error and not just any error: a misspelled column or a missing
        // table would also be refused, and the case would then pass without testing its rule.
        EXPECT_TRUE(r.error().is_constraint()) << r.error().text();
    }
}

// Shared set-up statements for the cases below and for the cascade test. Both need 'biz-1' to
// exist. As plain pointers to literals they are initialized at compile time, before the list of
// cases is built from them.
const char* const kItem = "INSERT INTO items (id, business_id, name) VALUES ('item-1', 'biz-1', 'Tea')";
const char* const kStaff =
    "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('staff-1', 'biz-1', 'Asha', 'S1')";

// Where a refusal could have several causes, a neighbouring case or a single changed value
// isolates the rule: type 'cash' is refused and 'asset' accepted with the rest unchanged. NULL
// slugs do not collide, as SQLite treats NULLs as distinct in a unique index. A stock mark for one
// outlet may stand beside the business-wide one of the same day, but neither may occur twice. A
// dismissed notification frees its key, whereas a deleted staff member keeps the staff code. A
// bill with an order cannot be deleted; it is not cascaded.
INSTANTIATE_TEST_SUITE_P(
    Version76, SchemaConstraints,
    ::testing::Values(
        // CHECK constraints of the accounting, petty cash and credit-note tables.
        ConstraintCase{"account_type_unknown",
                       {},
                       "INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                       "VALUES ('a1', 'biz-1', '1000', 'Cash', 'cash')",
                       false},
        ConstraintCase{"account_type_asset",
                       {},
                       "INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                       "VALUES ('a1', 'biz-1', '1000', 'Cash', 'asset')",
                       true},
        ConstraintCase{"account_code_twice",
                       {"INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                        "VALUES ('a1', 'biz-1', '1000', 'Cash', 'asset')"},
                       "INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                       "VALUES ('a2', 'biz-1', '1000', 'Bank', 'asset')",
                       false},
        ConstraintCase{"journal_line_negative",
                       {"INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                        "VALUES ('a1', 'biz-1', '1000', 'Cash', 'asset')",
                        "INSERT INTO journal_entries (id, business_id, entry_date, description) "
                        "VALUES ('j1', 'biz-1', '2024-01-01', 'Sale')"},
                       "INSERT INTO journal_lines (id, journal_entry_id, account_id, direction, amount) "
                       "VALUES ('l1', 'j1', 'a1', 'debit', -1)",
                       false},
        ConstraintCase{"journal_line_sideways",
                       {"INSERT INTO accounting_accounts (id, business_id, code, name, type) "
                        "VALUES ('a1', 'biz-1', '1000', 'Cash', 'asset')",
                        "INSERT INTO journal_entries (id, business_id, entry_date, description) "
                        "VALUES ('j1', 'biz-1', '2024-01-01', 'Sale')"},
                       "INSERT INTO journal_lines (id, journal_entry_id, account_id, direction, amount) "
                       "VALUES ('l1', 'j1', 'a1', 'left', 0)",
                       false},
        ConstraintCase{"petty_cash_zero",
                       {kStaff},
                       "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, "
                       "amount, category, description) VALUES ('p1', 'biz-1', 'out-1', 'staff-1', 'cash_out', 0, "
                       "'Milk', 'milk')",
                       false},
        ConstraintCase{"petty_cash_status_unknown",
                       {kStaff},
                       "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, "
                       "amount, category, description, status) VALUES ('p1', 'biz-1', 'out-1', 'staff-1', "
                       "'cash_out', 5, 'Milk', 'milk', 'done')",
                       false},
        ConstraintCase{"petty_cash_ok",
                       {kStaff},
                       "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, transaction_type, "
                       "amount, category, description) VALUES ('p1', 'biz-1', 'out-1', 'staff-1', 'cash_in', 5, "
                       "'Float', 'float')",
                       true},
        ConstraintCase{"credit_note_refund_type_unknown",
                       {"INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
                        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2024-01-01')"},
                       "INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, "
                       "refund_type, business_date) VALUES ('cn1', 'biz-1', 'out-1', 'bill-1', 'CN1', 'r', "
                       "'cheque', '2024-01-01')",
                       false},
        ConstraintCase{"credit_note_item_zero_quantity",
                       {"INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
                        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2024-01-01')",
                        "INSERT INTO credit_notes (id, business_id, outlet_id, bill_id, credit_note_number, reason, "
                        "refund_type, business_date) VALUES ('cn1', 'biz-1', 'out-1', 'bill-1', 'CN1', 'r', 'cash', "
                        "'2024-01-01')"},
                       "INSERT INTO credit_note_items (id, credit_note_id, business_id, item_name, quantity, "
                       "unit_price, item_total) VALUES ('ci1', 'cn1', 'biz-1', 'Tea', 0, 10, 0)",
                       false},
        // Partial unique indexes.
        ConstraintCase{"outlet_slug_twice_in_business",
                       {"UPDATE outlets SET slug = 'main' WHERE id = 'out-1'"},
                       "INSERT INTO outlets (id, business_id, name, slug) VALUES ('out-2', 'biz-1', 'Two', 'main')",
                       false},
        ConstraintCase{"outlet_null_slugs",
                       {"INSERT INTO outlets (id, business_id, name) VALUES ('out-2', 'biz-1', 'Two')"},
                       "INSERT INTO outlets (id, business_id, name) VALUES ('out-3', 'biz-1', 'Three')",
                       true},
        ConstraintCase{"item_stock_business_wide_twice",
                       {kItem,
                        "INSERT INTO item_stock (id, business_id, item_id, date) "
                        "VALUES ('s1', 'biz-1', 'item-1', '2024-01-01')"},
                       "INSERT INTO item_stock (id, business_id, item_id, date) "
                       "VALUES ('s2', 'biz-1', 'item-1', '2024-01-01')",
                       false},
        ConstraintCase{"item_stock_outlet_twice",
                       {kItem,
                        "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date) "
                        "VALUES ('s1', 'biz-1', 'out-1', 'item-1', '2024-01-01')"},
                       "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date) "
                       "VALUES ('s2', 'biz-1', 'out-1', 'item-1', '2024-01-01')",
                       false},
        ConstraintCase{"item_stock_outlet_beside_business_wide",
                       {kItem,
                        "INSERT INTO item_stock (id, business_id, item_id, date) "
                        "VALUES ('s1', 'biz-1', 'item-1', '2024-01-01')"},
                       "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date) "
                       "VALUES ('s2', 'biz-1', 'out-1', 'item-1', '2024-01-01')",
                       true},
        ConstraintCase{"notification_live_twice",
                       {"INSERT INTO notifications (id, business_id, type, dedupe_key, created_at, updated_at) "
                        "VALUES ('n1', 'biz-1', 'stock.low', 'k', 't', 't')"},
                       "INSERT INTO notifications (id, business_id, type, dedupe_key, created_at, updated_at) "
                       "VALUES ('n2', 'biz-1', 'stock.low', 'k', 't', 't')",
                       false},
        ConstraintCase{"notification_again_after_dismissal",
                       {"INSERT INTO notifications (id, business_id, type, dedupe_key, created_at, updated_at, "
                        "dismissed_at) VALUES ('n1', 'biz-1', 'stock.low', 'k', 't', 't', 't')"},
                       "INSERT INTO notifications (id, business_id, type, dedupe_key, created_at, updated_at) "
                       "VALUES ('n2', 'biz-1', 'stock.low', 'k', 't', 't')",
                       true},
        // Other keys and references.
        ConstraintCase{"kept_day_twice",
                       {"INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
                        "VALUES ('k1', 'biz-1', 'out-1', '2024-01-01', 't')"},
                       "INSERT INTO kept_day_leftovers (id, business_id, outlet_id, business_date, closed_at) "
                       "VALUES ('k2', 'biz-1', 'out-1', '2024-01-01', 't')",
                       false},
        ConstraintCase{"item_supplier_without_item",
                       {"INSERT INTO suppliers (id, business_id, name) VALUES ('sup-1', 'biz-1', 'Dairy')"},
                       "INSERT INTO item_suppliers (id, business_id, item_id, supplier_id, created_at, updated_at) "
                       "VALUES ('is1', 'biz-1', 'no-item', 'sup-1', 't', 't')",
                       false},
        ConstraintCase{"printer_group_without_times",
                       {},
                       "INSERT INTO printer_groups (id, business_id, name) VALUES ('g1', 'biz-1', 'Kitchen')",
                       false},
        ConstraintCase{
            "staff_code_taken_by_deleted_member",
            {"INSERT INTO staff_members (id, business_id, name, staff_code, deleted_at) "
             "VALUES ('s1', 'biz-1', 'Old', 'S1', 't')"},
            "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s2', 'biz-1', 'New', 'S1')",
            false},
        ConstraintCase{"bill_referenced_by_order",
                       {"INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) "
                        "VALUES ('bill-1', 'biz-1', 'out-1', 'B1', '2024-01-01')",
                        "INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date) "
                        "VALUES ('o1', 'biz-1', 'out-1', 'bill-1', '1', '2024-01-01')"},
                       "DELETE FROM bills WHERE id = 'bill-1'",
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FreshSchema, DeletingParentsCascadesWhereDeclared) {
    exec(pool(), kItem);
    exec(pool(),
         "INSERT INTO item_variants (id, business_id, item_id, name) VALUES ('v1', 'biz-1', 'item-1', 'Large')");
    exec(pool(), "INSERT INTO item_addons (id, business_id, item_id, name) VALUES ('a1', 'biz-1', 'item-1', 'Sugar')");
    exec(pool(),
         "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date) VALUES ('s1', 'biz-1', 'out-1', 'item-1', "
         "'2024-01-01')");
    exec(pool(), "INSERT INTO item_outlets (item_id, outlet_id) VALUES ('item-1', 'out-1')");
    // This row and the next name no item, only the variant and the add-on. They can disappear only
    // through a second step of the cascade, from the item to its variant or add-on and from there
    // to the outlet link.
    exec(pool(), "INSERT INTO variant_outlets (variant_id, outlet_id) VALUES ('v1', 'out-1')");
    exec(pool(), "INSERT INTO addon_outlets (addon_id, outlet_id) VALUES ('a1', 'out-1')");
    exec(pool(), "INSERT INTO suppliers (id, business_id, name) VALUES ('sup-1', 'biz-1', 'Dairy')");
    exec(pool(),
         "INSERT INTO item_suppliers (id, business_id, item_id, supplier_id, created_at, updated_at) VALUES ('is1', "
         "'biz-1', 'item-1', 'sup-1', 't', 't')");
    exec(pool(),
         "INSERT INTO held_orders (id, business_id, outlet_id, customer_name, cart, held_at, keeps_stock_until) VALUES "
         "('h1', 'biz-1', 'out-1', 'Guest', '{}', 't', 't')");
    exec(pool(), "INSERT INTO held_order_items (held_order_id, item_id, quantity) VALUES ('h1', 'item-1', 2)");

    // A single delete has to empty the seven tables listed below, five of them directly and two
    // through their parents. A reference declared without a cascade would make the statement
    // itself fail instead.
    exec(pool(), "DELETE FROM items WHERE id = 'item-1'");
    for (const char* table : {"item_variants", "item_addons", "item_stock", "item_outlets", "variant_outlets",
                              "addon_outlets", "item_suppliers"}) {
        // A table name cannot be bound as a parameter, so it is put into the text; the names come
        // from the fixed list above.
        EXPECT_EQ(scalar<std::int64_t>(pool(), fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    }
    exec(pool(), "DELETE FROM held_orders WHERE id = 'h1'");
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM held_order_items"), 0);

    // A petty cash voucher outlives its drawer, which it then no longer names.
    exec(pool(), kStaff);
    exec(pool(),
         "INSERT INTO staff_cash_shifts (id, business_id, outlet_id, staff_id) VALUES ('cs1', 'biz-1', 'out-1', "
         "'staff-1')");
    exec(pool(),
         "INSERT INTO petty_cash_transactions (id, business_id, outlet_id, staff_id, cash_shift_id, transaction_type, "
         "amount, category, description) VALUES ('p1', 'biz-1', 'out-1', 'staff-1', 'cs1', 'cash_out', 5, 'Milk', "
         "'milk')");
    exec(pool(), "DELETE FROM staff_cash_shifts WHERE id = 'cs1'");
    // The voucher is the only row, so no condition is needed. Reading an optional tells the two
    // outcomes apart: the row is still there with NULL in the column, whereas a cascaded delete
    // would have left no row to read.
    EXPECT_EQ(scalar<std::optional<std::string>>(pool(), "SELECT cash_shift_id FROM petty_cash_transactions"),
              std::nullopt);
}

TEST_F(FreshSchema, DeviceLogIdsAreNeverHandedOutAgain) {
    exec(pool(), "INSERT INTO device_log_queue (logged_at, level, message) VALUES ('t', 'info', 'a')");
    exec(pool(), "INSERT INTO device_log_queue (logged_at, level, message) VALUES ('t', 'info', 'b')");
    const auto top = scalar<std::int64_t>(pool(), "SELECT MAX(id) FROM device_log_queue");
    // Deletes the newest row, the case in which ids could repeat. A plain INTEGER PRIMARY KEY
    // takes the largest existing id plus 1: after 1 and 2, with 2 deleted, the next row would be 2
    // again. AUTOINCREMENT remembers the highest id ever used and gives 3, which is greater than
    // top.
    exec(pool(), "DELETE FROM device_log_queue WHERE id = ?", top);
    exec(pool(), "INSERT INTO device_log_queue (logged_at, level, message) VALUES ('t', 'info', 'c')");
    EXPECT_GT(scalar<std::int64_t>(pool(), "SELECT id FROM device_log_queue WHERE message = 'c'"), top);
    // The insert does not name the count column, so this checks its default of 1.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT count FROM device_log_queue WHERE message = 'c'"), 1);
}

TEST_F(FreshSchema, DateDefaultsUseSqliteForms) {
    exec(pool(), "INSERT INTO purchase_orders (id, business_id, po_number) VALUES ('po1', 'biz-1', 'PO-1')");
    // A date alone, without a time. regex_match covers the whole text, so a default that also
    // wrote the time would fail.
    EXPECT_TRUE(std::regex_match(scalar<std::string>(pool(), "SELECT order_date FROM purchase_orders"),
                                 std::regex(R"(\d{4}-\d\d-\d\d)")));
    exec(pool(), "INSERT INTO venue_tables (id, business_id, table_number) VALUES ('t1', 'biz-1', 'T1')");
    // An omitted outlet is stored as an empty string, not as NULL, so a search with IS NULL does
    // not find such tables.
    EXPECT_EQ(scalar<std::string>(pool(), "SELECT outlet_id FROM venue_tables"), "");
    EXPECT_TRUE(std::regex_match(scalar<std::string>(pool(), "SELECT created_at FROM venue_tables"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// ---------------------------------------------------------------------------
// Data migrations over rows in place: migrate to N-1, insert, migrate on.

class DataMigration : public ::testing::Test {
protected:
    // Opens an empty database and applies nothing. Each test picks its own starting version,
    // inserts rows as that version allows, and then migrates on, so the columns it may name depend
    // on the version reached at that point.
    void SetUp() override {
        pool_ = open(tmp_);
        ASSERT_TRUE(pool_);
    }
    void TearDown() override {
        if (pool_) pool_->close();
    }
    // Goes forward only, and on a second call runs just the versions still missing: migrate(16)
    // followed by migrate(17) applies version 17 alone. The assertion returns from this helper,
    // not from the test.
    void migrate(std::int64_t to) {
        auto r = migrate_to(*pool_, to);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    DbPool& pool() { return *pool_; }

    TempDatabase tmp_;
    std::shared_ptr<DbPool> pool_;
};

// Versions 10-12 merge into valid arrays only; 17 reads NULL as empty for
// cashier and waiter and heals the other built-in slugs.
TEST_F(DataMigration, BuiltInRolePermissionsAreMergedNotReplaced) {
    migrate(9);
    insert_business(pool());
    // Holds one permission that version 10 grants too, one that no migration knows and one view
    // right. A merge has to keep all three and must not add the first a second time: 3 held, 17
    // new from version 10, then categories:view and tables:manage make 22.
    insert_role(pool(), "cashier-held", "cashier", R"(["orders:view","custom:tip_jar","menu:view"])");
    insert_role(pool(), "cashier-null", "cashier", std::nullopt);
    insert_role(pool(), "waiter-null", "waiter", std::nullopt);
    insert_role(pool(), "owner-null", "owner", std::nullopt);
    insert_role(pool(), "chef-null", "chef", std::nullopt);
    insert_role(pool(), "manager-empty", "manager", "[]");
    // "barista" is no built-in slug. This role and the next one show that the grants go by slug
    // and leave roles of a business's own making as they are, with NULL staying NULL.
    insert_role(pool(), "custom-null", "barista", std::nullopt);
    insert_role(pool(), "custom-held", "barista", R"(["orders:view"])");
    insert_role(pool(), "owner-capital", "Owner", "[]");

    migrate(16);
    {
        auto cashier = role_permissions(pool(), "cashier-held");
        ASSERT_TRUE(cashier);
        for (const char* p : {"custom:tip_jar", "bills:create", "settings:payment_methods:read", "categories:view",
                              "tables:manage", "menu:view"}) {
            EXPECT_TRUE(cashier->contains(p)) << p;
        }
        // 18 of version 10, plus the tip jar, categories:view, menu:view and tables:manage.
        EXPECT_EQ(cashier->size(), 22u);
        EXPECT_EQ(permission_entries(pool(), "cashier-held"), 22) << "each permission once";
        EXPECT_EQ(role_permissions(pool(), "cashier-null"), std::nullopt) << "NULL is skipped before version 17";
        auto manager = role_permissions(pool(), "manager-empty");
        ASSERT_TRUE(manager);
        EXPECT_EQ(manager->size(), 53u);
        EXPECT_FALSE(manager->contains("menu:delete"));
        EXPECT_TRUE(manager->contains("settings:workflow"));
        // The slug "Owner" differs from "owner" only in its capital, and its empty array stays
        // empty where the manager's empty array grew to 53 entries.
        EXPECT_EQ(role_permissions(pool(), "owner-capital"), std::set<std::string>{}) << "slugs match exactly";
    }

    migrate(17);
    const std::set<std::string> outlets_dashboard = {"outlets:view", "dashboard:view"};
    // Version 17 starts from an empty list where the column is NULL, so exactly its own two grants
    // appear here. What versions 10 to 12 would have given is not made up for.
    EXPECT_EQ(role_permissions(pool(), "cashier-null"), outlets_dashboard);
    EXPECT_EQ(role_permissions(pool(), "waiter-null"), outlets_dashboard);
    // The owner and the chef get no grant from version 17, but their NULL becomes an empty array.
    // The difference matters afterwards, as later merges need an array to add to.
    EXPECT_EQ(role_permissions(pool(), "owner-null"), std::set<std::string>{});
    EXPECT_EQ(role_permissions(pool(), "chef-null"), std::set<std::string>{});
    EXPECT_EQ(role_permissions(pool(), "custom-null"), std::nullopt);
    EXPECT_EQ(role_permissions(pool(), "custom-held"), std::set<std::string>{"orders:view"});
    // The 22 permissions held at version 16 plus outlets:view and dashboard:view.
    EXPECT_EQ(role_permissions(pool(), "cashier-held")->size(), 24u);
}

TEST_F(DataMigration, BillsGetTheirTableNameAndCreator) {
    migrate(15);
    insert_business(pool());
    exec(pool(), "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    exec(pool(),
         "INSERT INTO venue_tables (id, business_id, outlet_id, table_number) VALUES ('t1', 'biz-1', 'out-1', 'Patio "
         "4')");
    // One statement for three bills; the parameters are the id, the table and the bill number. It
    // is run both through the pool and on a single connection, since the bill with the deleted
    // table is refused wherever references are enforced.
    const char* bill =
        "INSERT INTO bills (id, business_id, outlet_id, table_id, bill_number, business_date) "
        "VALUES (?, 'biz-1', 'out-1', ?, ?, '2024-01-01')";
    exec(pool(), bill, "b-table", "t1", "B1");
    exec(pool(), bill, "b-none", std::nullopt, "B2");
    without_foreign_keys(pool(), [&](db::Connection& c) {
        ASSERT_TRUE(c.execute(bill, "b-gone", "deleted-table", "B3").has_value());
    });
    const char* order =
        "INSERT INTO orders (id, business_id, outlet_id, bill_id, order_number, business_date, "
        "created_by_member_biz_id) VALUES (?, 'biz-1', 'out-1', ?, ?, '2024-01-01', ?)";
    // The first order of the bill has no creator and the second has one. The bill must end up with
    // "staff-7", so a missing creator is passed over instead of being copied.
    exec(pool(), order, "o1", "b-table", "1", std::nullopt);
    exec(pool(), order, "o2", "b-table", "2", "staff-7");
    exec(pool(), order, "o3", "b-none", "3", std::nullopt);

    migrate(21);
    auto get = [&](std::string_view id, std::string_view col) {
        // The column's name goes into the text because names cannot be bound, while the id is a
        // parameter. The optional keeps a NULL column apart from an empty text.
        return scalar<std::optional<std::string>>(pool(), fmt::format("SELECT {} FROM bills WHERE id = ?", col), id);
    };
    EXPECT_EQ(get("b-table", "table_display"), "Patio 4");
    EXPECT_EQ(get("b-none", "table_display"), std::nullopt);
    // The table this bill names does not exist, so the lookup finds nothing: the display name
    // stays NULL and the migration does not fail over it.
    EXPECT_EQ(get("b-gone", "table_display"), std::nullopt);
    EXPECT_EQ(get("b-table", "created_by_member_biz_id"), "staff-7");
    EXPECT_EQ(get("b-none", "created_by_member_biz_id"), std::nullopt);
    EXPECT_EQ(get("b-table", "updated_by_member_biz_id"), std::nullopt);
}

// Version 34 reads NULL as empty but makes no validity test: a stored value that
// is not JSON fails the migration, which leaves the database as it was.
TEST_F(DataMigration, Version34FailsWholeOnPermissionsThatAreNotJson) {
    // Stops right before the version under test, so the first script that the next run executes is
    // the one expected to fail.
    migrate(33);
    insert_business(pool());
    insert_role(pool(), "owner-null", "owner", std::nullopt);
    insert_role(pool(), "manager-bad", "manager", "not json");

    auto r = db::run_migrations(pool(), all_migrations());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("while executing migration 34: ")) << r.error();
    // Read without the success filter used elsewhere, so this also shows that no row was recorded
    // for the failed attempt. The next run can therefore start at version 34 again.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT MAX(version) FROM applied_migrations"), 33);
    EXPECT_EQ(role_permissions(pool(), "owner-null"), std::nullopt) << "the owner statement was rolled back";

    // Repairs the one bad value and runs the same migration again. It goes through, with NULL
    // taken as an empty list, so a failed version can be retried without further clean-up.
    exec(pool(), "UPDATE roles SET permissions = NULL WHERE id = 'manager-bad'");
    migrate(34);
    EXPECT_EQ(role_permissions(pool(), "owner-null"),
              (std::set<std::string>{"credit_notes:view", "credit_notes:create"}));
    EXPECT_EQ(role_permissions(pool(), "manager-bad"),
              (std::set<std::string>{"bills:create", "payments:create", "credit_notes:view", "credit_notes:create"}));
}

TEST_F(DataMigration, Version39MovesNowAndEmptyTimesToTheEpoch) {
    migrate(38);
    insert_business(pool());
    exec(pool(), "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    // The two times carry one bad form each, the word 'now' in the first and an empty text in the
    // second, so both are covered by a single row. The item after it has real times and must come
    // through unchanged.
    exec(pool(),
         "INSERT INTO items (id, business_id, name, created_at, updated_at) VALUES ('i-now', 'biz-1', 'A', 'now', '')");
    exec(pool(),
         "INSERT INTO items (id, business_id, name, created_at, updated_at) VALUES ('i-real', 'biz-1', 'B', "
         "'2024-01-01T10:00:00.000Z', '2024-01-02T10:00:00.000Z')");
    exec(pool(),
         "INSERT INTO inventory_levels (id, business_id, item_id, updated_at) VALUES ('lvl', 'biz-1', 'i-now', 'now')");
    exec(pool(),
         "INSERT INTO item_outlets (item_id, outlet_id, created_at, updated_at) VALUES ('i-now', 'out-1', '', 'now')");
    exec(pool(),
         "INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date, created_at, updated_at) VALUES "
         "('b', 'biz-1', 'out-1', 'B1', 'd', 'now', 'now')");

    migrate(39);
    const char* epoch = "1970-01-01T00:00:00Z";
    auto times = [&](std::string_view sql) { return scalar<std::string>(pool(), sql); };
    // Joins the two columns so that one read checks both. In SQL a NULL operand would make the
    // whole result NULL, so neither column can be missing unnoticed.
    EXPECT_EQ(times("SELECT created_at || '|' || updated_at FROM items WHERE id = 'i-now'"),
              fmt::format("{0}|{0}", epoch));
    EXPECT_EQ(times("SELECT created_at || '|' || updated_at FROM items WHERE id = 'i-real'"),
              "2024-01-01T10:00:00.000Z|2024-01-02T10:00:00.000Z");
    EXPECT_EQ(times("SELECT updated_at FROM inventory_levels"), epoch);
    EXPECT_EQ(times("SELECT created_at || '|' || updated_at FROM item_outlets"), fmt::format("{0}|{0}", epoch));
    EXPECT_EQ(times("SELECT created_at || '|' || updated_at FROM bills"), "now|now") << "bills are not repaired";
}

// Version 42 rebuilds item_stock with an outlet column and keeps every row.
TEST_F(DataMigration, Version42RebuildKeepsEveryRowAsBusinessWide) {
    migrate(41);
    insert_business(pool());
    exec(pool(), "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    exec(pool(), "INSERT INTO items (id, business_id, name) VALUES ('item-1', 'biz-1', 'Tea')");
    exec(pool(), "INSERT INTO items (id, business_id, name) VALUES ('item-2', 'biz-1', 'Coffee')");
    // The times are short made-up marks, different for each row and column. A copy that swapped
    // created_at and updated_at, or mixed up two rows, would show in the comparison.
    exec(pool(),
         "INSERT INTO item_stock (id, business_id, item_id, date, in_stock, created_at, updated_at) VALUES ('s1', "
         "'biz-1', 'item-1', '2024-01-01', 0, 'c1', 'u1')");
    exec(pool(),
         "INSERT INTO item_stock (id, business_id, item_id, date, in_stock, created_at, updated_at) VALUES ('s2', "
         "'biz-1', 'item-1', '2024-01-02', 1, 'c2', 'u2')");
    exec(pool(),
         "INSERT INTO item_stock (id, business_id, item_id, date, in_stock, created_at, updated_at) VALUES ('s3', "
         "'biz-1', 'item-2', '2024-01-01', 0, 'c3', 'u3')");
    // A row whose item is gone survives the copy: foreign keys are off while migrating.
    without_foreign_keys(pool(), [](db::Connection& c) {
        ASSERT_TRUE(c.execute("INSERT INTO item_stock (id, business_id, item_id, date, in_stock, created_at, "
                              "updated_at) VALUES ('s4', 'biz-1', 'no-item', '2024-01-01', 0, 'c4', 'u4')")
                        .has_value());
    });
    // Takes the whole table as one JSON text for comparison before and after. The columns are
    // named one by one because the rebuilt table has one more, and the inner query sorts by id
    // because a rebuild may store the rows in another order.
    const auto before = scalar<std::string>(
        pool(),
        "SELECT json_group_array(json_array(id, business_id, item_id, date, in_stock, created_at, updated_at)) "
        "FROM (SELECT * FROM item_stock ORDER BY id)");

    migrate(42);
    const auto after = scalar<std::string>(
        pool(),
        "SELECT json_group_array(json_array(id, business_id, item_id, date, in_stock, created_at, updated_at)) "
        "FROM (SELECT * FROM item_stock ORDER BY id)");
    EXPECT_EQ(after, before);
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM item_stock WHERE outlet_id IS NULL"), 4);
    // The rebuild goes through a second table that then takes the old name; the working name must
    // not stay behind.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'item_stock_new'"), 0);
    EXPECT_EQ(scalar<std::string>(pool(),
                                  "SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'item_stock'"),
              "1970-01-01T00:00:00Z");

    // The rebuilt table still cascades from items and keys the marks per outlet.
    exec(pool(),
         "INSERT INTO item_stock (id, business_id, outlet_id, item_id, date, in_stock) VALUES ('s5', 'biz-1', 'out-1', "
         "'item-1', '2024-01-01', 0)");
    // Removes s1, s2 and s5. What stays is s3 of the other item and s4, whose item never existed,
    // which gives the count of 2 below and again after the later versions.
    exec(pool(), "DELETE FROM items WHERE id = 'item-1'");
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM item_stock WHERE item_id = 'item-1'"), 0);
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM item_stock"), 2);

    migrate(76);
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM item_stock"), 2);
}

TEST_F(DataMigration, Version47DatesDrawersBySessionElseUtcOpening) {
    migrate(46);
    insert_business(pool());
    exec(pool(), "INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'biz-1', 'Main')");
    exec(pool(), "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('st', 'biz-1', 'A', 'S1')");
    exec(pool(),
         "INSERT INTO business_sessions (id, business_id, outlet_id, business_date) VALUES ('sess', 'biz-1', 'out-1', "
         "'2024-01-04')");
    const char* shift =
        "INSERT INTO staff_cash_shifts (id, business_id, outlet_id, session_id, staff_id, opened_at) "
        "VALUES (?, 'biz-1', 'out-1', ?, 'st', ?)";
    // Opened on the 6th under a session dated the 4th: the session's date wins over the opening
    // time.
    exec(pool(), shift, "with-session", "sess", "2024-01-06T10:00:00.000Z");
    exec(pool(), shift, "no-session", std::nullopt, "2024-01-05T20:00:00.000Z");  // 01:30 on the 6th in India
    exec(pool(), shift, "old-form", std::nullopt, "2024-01-05 23:59:59");
    // Names a session that does not exist. The insert is accepted although references are
    // enforced, and the migration has to fall back to the opening time, as it does for a drawer
    // with no session at all.
    exec(pool(), shift, "lost-session", "gone", "2024-01-07T00:00:00Z");

    migrate(47);
    auto date = [&](std::string_view id) {
        return scalar<std::optional<std::string>>(pool(), "SELECT business_date FROM staff_cash_shifts WHERE id = ?",
                                                  id);
    };
    EXPECT_EQ(date("with-session"), "2024-01-04");
    // 20:00 UTC on the 5th is already the 6th in India, but the fallback takes the date as written
    // in UTC, so the expected day is the 5th.
    EXPECT_EQ(date("no-session"), "2024-01-05");
    EXPECT_EQ(date("old-form"), "2024-01-05");
    EXPECT_EQ(date("lost-session"), "2024-01-07");
    // All four drawers that were there before get 'counted' as the source of their float and NULL
    // in the two other columns, so the count has to equal the number of rows inserted.
    EXPECT_EQ(scalar<std::int64_t>(pool(),
                                   "SELECT COUNT(*) FROM staff_cash_shifts WHERE float_source = 'counted' "
                                   "AND closed_reason IS NULL AND declared_closing_cash IS NULL"),
              4);
}

struct OutletRepairCase {
    const char* name;
    // One outlet is made for each entry, with ids out-1, out-2 and so on in this order. An empty
    // list is a case of its own.
    std::vector<const char*> outlet_times;
    const char* expected_cursor;
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const OutletRepairCase& c, std::ostream* os) { *os << c.name; }

class Version48 : public DataMigration, public ::testing::WithParamInterface<OutletRepairCase> {};

TEST_P(Version48, RepairsLoginStampedOutletsAndRewindsTheCursorOnlyWhenNeeded) {
    const auto& c = GetParam();
    // Stops one version short, so that outlets can be stored with times as they were before the
    // repair.
    migrate(47);
    insert_business(pool());
    int n = 0;
    for (const char* t : c.outlet_times) {
        exec(pool(), "INSERT INTO outlets (id, business_id, name, updated_at) VALUES (?, 'biz-1', 'O', ?)",
             fmt::format("out-{}", ++n), t);
    }
    // Moves the cursor to a time that no migration writes. Afterwards it is either still this
    // value, so it was left alone, or the epoch, so it was rewound.
    exec(pool(), "UPDATE entity_sync_state SET last_synced_at = '2024-06-01T00:00:00Z' WHERE entity_type = 'outlets'");

    migrate(48);
    // Starts the numbering again so that the second loop forms the same ids as the first: the
    // increment comes before the use, so both begin with out-1.
    n = 0;
    for (const char* t : c.outlet_times) {
        const std::string_view time = t;
        // Restates the rule under test: a time without a 'T' or 't' between date and clock is
        // taken as stamped by a login. "2024-05-01 10:00:00" becomes the epoch, while
        // "2024-05-01T10:00:00.000Z" and "2024-05-02t10:00:00z" stay.
        const bool stamped = time.find('T') == std::string_view::npos && time.find('t') == std::string_view::npos;
        EXPECT_EQ(scalar<std::string>(pool(), "SELECT updated_at FROM outlets WHERE id = ?",
                                      fmt::format("out-{}", ++n)),
                  stamped ? "1970-01-01T00:00:00Z" : time);
    }
    EXPECT_EQ(scalar<std::string>(pool(), "SELECT last_synced_at FROM entity_sync_state WHERE entity_type = 'outlets'"),
              c.expected_cursor);
}

// In "stamped" one repaired outlet is enough to rewind the cursor although its neighbour is fine.
// "already_epoch" has nothing to repair, as its time contains a 'T', yet the cursor still goes
// back: an outlet standing at the epoch counts, however it got there. With only proper times, or
// with no outlets, the cursor keeps its June value.
INSTANTIATE_TEST_SUITE_P(
    Outlets, Version48,
    ::testing::Values(
        OutletRepairCase{"stamped", {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000Z"}, "1970-01-01T00:00:00Z"},
        OutletRepairCase{"already_epoch", {"1970-01-01T00:00:00Z"}, "1970-01-01T00:00:00Z"},
        OutletRepairCase{"all_rfc3339", {"2024-05-01T10:00:00.000Z", "2024-05-02t10:00:00z"}, "2024-06-01T00:00:00Z"},
        OutletRepairCase{"no_outlets", {}, "2024-06-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Grants of versions 53 to 76 on rows in place, checked at version 76.
struct GrantCase {
    const char* id;
    const char* slug;
    // nullopt stores NULL. Any text is stored as it is, valid JSON or not.
    std::optional<const char*> permissions;
    // nullopt: the stored value must be unchanged.
    std::optional<std::set<std::string>> expected;
};

TEST_F(DataMigration, GrantsFrom53To76ReachTheirRolesOnly) {
    // The cases tell grants by slug from grants by permission. A storekeeper with stock:manage
    // gets the two supplier rights and nothing else, and one with only stock:view gets nothing. A
    // cashier who has no stock:manage but already holds holds:release keeps that one entry, while
    // the cashier with stock:manage gains both the supplier rights and holds:release. Owner and
    // manager receive the supplier rights without having held stock:manage before.
    const std::vector<GrantCase> cases = {
        {"owner", "owner", R"(["orders:view"])",
         std::set<std::string>{"orders:view", "bills:void", "expense_categories:manage", "suppliers:view_prices",
                               "suppliers:view_delivery_total", "holds:release", "cash_shifts:skip_count",
                               "petty_cash:approve"}},
        {"manager", "manager", "[]",
         std::set<std::string>{"bills:void", "expense_categories:manage", "suppliers:view_prices",
                               "suppliers:view_delivery_total", "holds:release", "cash_shifts:skip_count",
                               "petty_cash:approve", "stock:manage"}},
        {"cashier", "cashier", R"(["holds:release"])", std::set<std::string>{"holds:release"}},
        {"cashier-stock", "cashier", R"(["stock:manage"])",
         std::set<std::string>{"stock:manage", "suppliers:view_prices", "suppliers:view_delivery_total",
                               "holds:release"}},
        {"chef", "chef", R"(["stock:view"])", std::set<std::string>{"stock:view"}},
        {"custom-stock", "storekeeper", R"(["stock:manage"])",
         std::set<std::string>{"stock:manage", "suppliers:view_prices", "suppliers:view_delivery_total"}},
        {"custom-plain", "storekeeper", R"(["stock:view"])", std::set<std::string>{"stock:view"}},
        // NULL and text that is not JSON are left alone and fail nothing.
        {"manager-null", "manager", std::nullopt, std::nullopt},
        {"owner-bad", "owner", "stock:manage", std::nullopt},
    };
    migrate(52);
    insert_business(pool());
    for (const auto& c : cases) {
        // The optional is converted by hand so that a missing value arrives as nullopt and becomes
        // NULL, and a string_view is built only from a real pointer.
        insert_role(pool(), c.id, c.slug,
                    c.permissions ? std::optional<std::string_view>(*c.permissions) : std::nullopt);
    }
    migrate(76);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.expected) {
            EXPECT_EQ(role_permissions(pool(), c.id), c.expected);
            // The set comparison cannot see repeats, so the stored array's length is held against
            // the set's size. A grant added on top of one already held, such as the cashier's
            // holds:release, would make the array longer by one.
            EXPECT_EQ(permission_entries(pool(), c.id), static_cast<std::int64_t>(c.expected->size()));
        } else {
            // Compares the raw column and not the parsed set, so even a rewrite of the same value
            // in another layout counts as a change.
            EXPECT_EQ(scalar<std::optional<std::string>>(pool(), "SELECT permissions FROM roles WHERE id = ?", c.id),
                      c.permissions ? std::optional<std::string>(*c.permissions) : std::nullopt);
        }
    }
}

// From version 61 on a grant also needs a JSON array; an object is left as it is.
TEST_F(DataMigration, GrantsFrom61OnSkipPermissionsThatAreNotAnArray) {
    // Starts after version 60 so that only the scripts with the stricter condition meet these
    // values.
    migrate(60);
    insert_business(pool());
    insert_role(pool(), "owner-object", "owner", R"({"orders:view":true})");
    insert_role(pool(), "cashier-string", "cashier", R"("orders:view")");
    // Here the permission's name is a value inside an object. SQLite's json_each walks objects as
    // well as arrays, so a search for stock:manage without a test of the type would find it and
    // treat the role as a holder.
    insert_role(pool(), "custom-object", "storekeeper", R"({"a":"stock:manage"})");
    migrate(76);
    EXPECT_EQ(scalar<std::string>(pool(), "SELECT permissions FROM roles WHERE id = 'owner-object'"),
              R"({"orders:view":true})");
    EXPECT_EQ(scalar<std::string>(pool(), "SELECT permissions FROM roles WHERE id = 'cashier-string'"),
              R"("orders:view")");
    EXPECT_EQ(scalar<std::string>(pool(), "SELECT permissions FROM roles WHERE id = 'custom-object'"),
              R"({"a":"stock:manage"})");
}

// Version 96 indexes the customers already stored (the name past its first
// character, and the phone), and its triggers keep that index for every
// change after it, without a copy of the texts.
TEST_F(DataMigration, Version96IndexesTheInsideOfNamesAndThePhones) {
    migrate(95);
    insert_business(pool());
    // Stored before the index exists, so these two rows can be found only if the migration itself
    // fills the index. The triggers are tested further down with rows written after it.
    exec(pool(), "INSERT INTO customers (id, business_id, name, phone) VALUES ('c1', 'biz-1', 'Asha Rao', '98450')");
    exec(pool(), "INSERT INTO customers (id, business_id, name) VALUES ('c2', 'biz-1', 'Ravi')");
    migrate(96);
    const auto found = [&](std::string_view text) {
        // The text is put in double quotes to make it one phrase of the full-text query language;
        // unquoted, some texts would be read as operators. A trigram index needs at least three
        // characters to find anything, so each text searched for here has three or more.
        return scalar<std::int64_t>(pool(),
                                    "SELECT COUNT(*) FROM customers_search_inner WHERE customers_search_inner MATCH ?",
                                    "\"" + std::string(text) + "\"");
    };
    // Of 'Asha Rao' the index holds "sha Rao", which contains "sha" but not "Ash". In the same way
    // 'Ravi' is held as "avi".
    EXPECT_EQ(found("sha"), 1);
    EXPECT_EQ(found("Ash"), 0);  // a name's start is the name index's to find
    EXPECT_EQ(found("845"), 1);
    EXPECT_EQ(found("avi"), 1);
    // Changes the name and clears the phone in one statement. The old pieces "Rao" and "845" have
    // to vanish and "umar" has to appear, so the trigger must both remove the old entry and add
    // the new one, and cope with a phone that is NULL.
    exec(pool(), "UPDATE customers SET name = 'Asha Kumar', phone = NULL WHERE id = 'c1'");
    EXPECT_EQ(found("Rao"), 0);
    EXPECT_EQ(found("845"), 0);
    EXPECT_EQ(found("umar"), 1);
    exec(pool(), "INSERT INTO customers (id, business_id, name, phone) VALUES ('c3', 'biz-1', 'Zed', '7777')");
    EXPECT_EQ(found("777"), 1);
    exec(pool(), "DELETE FROM customers");
    // Looks for a piece of each customer that was still stored, as one delete without a condition
    // has to reach the index row by row.
    for (const char* text : {"umar", "avi", "777", "sha"}) EXPECT_EQ(found(text), 0) << text;
    EXPECT_EQ(scalar<std::string>(pool(), "PRAGMA integrity_check"), "ok");
}

// Version 97 knows as a member's every id a staff row held, and the ids of
// members this till recorded sign-ins for; its trigger adds every id a row
// takes later, whichever statement writes it, and no removal forgets one.
TEST_F(DataMigration, Version97KnowsEveryIdAStaffRowHeld) {
    migrate(96);
    insert_business(pool());
    exec(pool(), "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s-1', 'biz-1', 'A', '1')");
    // 's-gone' has no staff row and is known only from a sign-in, while 's-1' occurs in both
    // sources and must still be listed once.
    exec(pool(),
         "INSERT INTO staff_login_events (id, business_id, outlet_id, staff_id, event_type, business_date, created_at) "
         "VALUES ('e-1', 'biz-1', 'out-1', 's-gone', 'login', '2025-03-01', '2025-03-01T09:00:00.000Z'), "
         "('e-2', 'biz-1', 'out-1', 's-1', 'login', '2025-03-01', '2025-03-01T09:00:00.000Z')");
    migrate(97);
    const auto known = [&] { return rows<std::string>(pool(), "SELECT id FROM known_staff_ids ORDER BY id"); };
    EXPECT_EQ(known(), (std::vector<std::string>{"s-1", "s-gone"}));

    exec(pool(), "INSERT INTO staff_members (id, business_id, name, staff_code) VALUES ('s-2', 'biz-1', 'B', '2')");
    // A replace that takes another member's code removes that member's row.
    exec(pool(),
         "INSERT OR REPLACE INTO staff_members (id, business_id, name, staff_code) VALUES ('s-3', 'biz-1', 'C', '2')");
    // Conflict rules that fail on a duplicate: the id known already is no conflict.
    exec(pool(), "DELETE FROM staff_members WHERE id = 's-1'");
    // In SQLite the conflict rule of the outer statement also governs the statements inside its
    // triggers. Even an "or ignore" in the trigger would act as "or fail" here, and as a rollback
    // in the update below, so the trigger has to avoid writing an id that is already known.
    exec(pool(),
         "INSERT OR FAIL INTO staff_members (id, business_id, name, staff_code) VALUES ('s-1', 'biz-1', 'A', '1')");
    exec(pool(), "UPDATE OR ROLLBACK staff_members SET id = 's-4' WHERE id = 's-1'");
    exec(pool(), "DELETE FROM staff_members");
    // No staff row is left at this point, yet all five ids are listed: three inserted, one taken
    // by an update and one known from the sign-ins.
    EXPECT_EQ(known(), (std::vector<std::string>{"s-1", "s-2", "s-3", "s-4", "s-gone"}));
    EXPECT_EQ(scalar<std::string>(pool(), "PRAGMA integrity_check"), "ok");
}

// Version 95 keeps each name of a list once, the first of each in order,
// and leaves what is not a JSON array of texts as it was.
TEST_F(DataMigration, Version95KeepsEachPermissionOnce) {
    migrate(94);
    insert_business(pool());
    nlohmann::json many = nlohmann::json::array();
    // Gives a list of 5002 entries with two different names. What must remain is the first of
    // each, so "orders:view" comes before "menu:view".
    for (int i = 0; i < 5000; ++i) many.push_back("orders:view");
    many.push_back("menu:view");
    many.push_back("orders:view");
    insert_role(pool(), "custom-many", "barista", many.dump());
    insert_role(pool(), "custom-pairs", "runner", R"(["b:x", "a:y", "b:x", "c:z", "a:y"])");
    // The uneven blanks are deliberate: if the migration wrote this list again, even with the same
    // content, they would be lost and the text comparison below would fail.
    insert_role(pool(), "custom-once", "host", R"([ "menu:view",  "orders:view" ])");
    // Repeats a name but also holds a number, so it is not a list of texts. The whole value has to
    // be left alone, repeats included.
    insert_role(pool(), "custom-mixed", "porter", R"(["menu:view", 1, "menu:view"])");
    insert_role(pool(), "custom-object", "cleaner", R"({"a":"menu:view","b":"menu:view"})");
    insert_role(pool(), "custom-text", "guard", "menu:view menu:view");
    insert_role(pool(), "custom-null", "valet", std::nullopt);
    insert_role(pool(), "custom-empty", "usher", "[]");
    // Gives the eight roles one known old time, so that any later write to updated_at can be seen.
    exec(pool(), "UPDATE roles SET updated_at = '2020-01-01 00:00:00'");

    migrate(95);
    const auto text = [&](std::string_view id) {
        return scalar<std::optional<std::string>>(pool(), "SELECT permissions FROM roles WHERE id = ?", id);
    };
    EXPECT_EQ(text("custom-many"), R"(["orders:view","menu:view"])");
    // The entries b:x, a:y, b:x, c:z, a:y are reduced to the first of each in the order of
    // appearance. Sorting them would have put a:y in front.
    EXPECT_EQ(text("custom-pairs"), R"(["b:x","a:y","c:z"])");
    // Lists that repeat nothing, and values that are not lists of texts, are untouched.
    EXPECT_EQ(text("custom-once"), R"([ "menu:view",  "orders:view" ])");
    EXPECT_EQ(text("custom-mixed"), R"(["menu:view", 1, "menu:view"])");
    EXPECT_EQ(text("custom-object"), R"({"a":"menu:view","b":"menu:view"})");
    EXPECT_EQ(text("custom-text"), "menu:view menu:view");
    EXPECT_EQ(text("custom-null"), std::nullopt);
    EXPECT_EQ(text("custom-empty"), "[]");
    // All eight roles keep their time, the two whose lists were shortened among them: the
    // migration changes the permissions without marking the role as updated.
    EXPECT_EQ(scalar<std::int64_t>(pool(), "SELECT COUNT(*) FROM roles WHERE updated_at = '2020-01-01 00:00:00'"), 8);
}

}  // namespace
}  // namespace plivon::schema_test
