// Connection: argument binding, strict row decoding, statement handling and
// the compensated sum aggregates.

#include "db/connection.hpp"
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "db_fixtures.hpp"

namespace plivon::db::testing {
namespace {

// Exercises Connection against a real SQLite file: values go in as bound arguments and come back
// decoded into described structs, scalars or an error. The structs here are the targets of
// decoding, whose fields are matched to columns by name and must agree in type. The fixture opens
// a fresh database for each test and holds one pooled connection throughout, so that changes,
// cached statements and row ids belong to the same connection. The later tests check that sum,
// total and avg keep SQLite's rules while adding REAL values with compensation.
struct Record {
    std::string name;
    double amount;
    std::int64_t count;
    std::int32_t small;
    bool flag;
    std::optional<std::string> note;
    std::optional<double> maybe_amount;
};
// Makes the field names known to the decoder, which looks for columns by them. The empty first
// list says that there are no bases.
BOOST_DESCRIBE_STRUCT(Record, (), (name, amount, count, small, flag, note, maybe_amount))

struct TypeAndText {
    std::string kind;
    std::optional<std::string> shown;
};
BOOST_DESCRIBE_STRUCT(TypeAndText, (), (kind, shown))

// A record with the fields of a described base.
struct KindAndPlace : TypeAndText {
    std::int64_t place = 0;
};
// The base has to be named here: inheriting from it does not by itself tell Boost.Describe about
// kind and shown.
BOOST_DESCRIBE_STRUCT(KindAndPlace, (TypeAndText), (place))

class ConnectionTest : public ::testing::Test {
protected:
    // Done here and not in a constructor, because ASSERT_TRUE returns from the function and needs
    // one that returns void.
    void SetUp() override {
        pool_ = must_open(dir_ / "conn.db");
        ASSERT_TRUE(pool_);
        conn_.emplace(must_acquire(*pool_));
    }
    // Hands the connection back while the pool and its folder still exist.
    void TearDown() override { conn_.reset(); }
    // The first star opens the optional and the second the pooled connection, so this is valid
    // only between SetUp and TearDown.
    Connection& c() { return **conn_; }

    // Declared first and so destroyed last: the folder has to outlive the pool that keeps a file
    // open in it.
    TempDir dir_;
    std::shared_ptr<DbPool> pool_;
    std::optional<PooledConnection> conn_;
};

// ---------------------------------------------------------------- binding

TEST_F(ConnectionTest, BindsEachArgumentTypeToItsStorageClass) {
    // Both uses of ?1 read the same argument: typeof tells how SQLite stored it and the cast makes
    // its content comparable as text. The parameter is generic so that the binder sees the
    // caller's own type, a literal still being an array.
    auto read = [&](const auto& value) {
        auto row = c().query_one<TypeAndText>("SELECT typeof(?1) AS kind, CAST(?1 AS TEXT) AS shown", value);
        EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
        return row && *row ? **row : TypeAndText{"<none>", std::nullopt};
    };
    const std::string owned = "owned";
    const std::string_view view = "view";
    const char* pointer = "pointer";
    const char* null_pointer = nullptr;
    // The bytes of "AB", so both ways of passing a blob can be compared with the same text.
    const Bytes bytes{0x41, 0x42};

    struct Case {
        TypeAndText got;
        std::string kind;
        std::optional<std::string> shown;
    };
    // The queries run while this array is being built. 4000000000 fits an unsigned 32-bit integer
    // but not a signed one, so it would turn negative if it were not widened to 64 bits before
    // binding.
    const Case cases[] = {
        {read(owned), "text", "owned"},
        {read(view), "text", "view"},
        {read(pointer), "text", "pointer"},
        {read("literal"), "text", "literal"},
        {read(std::string_view{}), "text", ""},  // empty, not NULL
        {read(std::string{}), "text", ""},
        {read(null_pointer), "null", std::nullopt},
        {read(42), "integer", "42"},
        {read(std::int64_t{-9'000'000'000'000}), "integer", "-9000000000000"},
        {read(std::uint32_t{4'000'000'000u}), "integer", "4000000000"},
        {read(true), "integer", "1"},
        {read(false), "integer", "0"},
        {read(2.5), "real", "2.5"},
        {read(std::nullopt), "null", std::nullopt},
        {read(std::optional<int>{}), "null", std::nullopt},
        {read(std::optional<std::string>{"some"}), "text", "some"},
        {read(std::optional<double>{1.25}), "real", "1.25"},
        {read(Blob::of("AB")), "blob", "AB"},
        {read(bytes), "blob", "AB"},
        {read(Bytes{}), "blob", ""},  // empty blob, not NULL
    };
    // The loop goes on after a mismatch, and the index tells which entry of the table failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got.kind, cases[i].kind) << "case " << i;
        EXPECT_EQ(cases[i].got.shown, cases[i].shown) << "case " << i;
    }
}

TEST_F(ConnectionTest, RefusesMismatchedArgumentsAndSecondStatements) {
    ASSERT_TRUE(c().execute_batch("CREATE TABLE t (a INTEGER)"));

    // SQLite treats an unbound parameter as NULL, so without this check the call would quietly
    // insert a NULL row.
    auto too_few = c().execute("INSERT INTO t (a) VALUES (?)");
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error().kind, DbErrorKind::bind);
    EXPECT_EQ(too_few.error().text(), "the statement takes 1 parameter(s) but 0 argument(s) were given");

    auto too_many = c().execute("INSERT INTO t (a) VALUES (?)", 1, 2);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, DbErrorKind::bind);

    // The largest unsigned value is 18446744073709551615, while an SQL INTEGER ends at
    // 9223372036854775807. It must be refused, since a plain conversion would store -1.
    auto huge = c().execute("INSERT INTO t (a) VALUES (?)", std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "argument 1 is out of range for an SQL INTEGER");

    // SQLite prepares one statement at a time and leaves the rest of the text unread, so the
    // DELETE would be dropped without a word. The INSERT may not run either, as the count below
    // shows.
    auto two = c().execute("INSERT INTO t (a) VALUES (1); DELETE FROM t");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind, DbErrorKind::bind);
    // Nothing of the refused calls ran.
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 0);

    // A trailing semicolon or comment is not a second statement.
    EXPECT_TRUE(c().execute("INSERT INTO t (a) VALUES (1); -- done\r\n"));
    // One row proves that the accepted INSERT ran once and that its trailing comment did no harm.
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
}

TEST_F(ConnectionTest, ExecuteReportsChangedRowsOfThatStatementOnly) {
    ASSERT_TRUE(c().execute_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    // The values 2 and 3 match and become 3 and 4, so two rows change.
    EXPECT_EQ(c().execute("UPDATE t SET a = a + 1 WHERE a >= ?", 2).value(), 2);
    // Statements that change no rows report 0, not the previous count.
    EXPECT_EQ(c().execute("CREATE TABLE u (b INTEGER)").value(), 0);
    // A SELECT may be run this way too; its rows are not returned, and reading them is no change.
    EXPECT_EQ(c().execute("SELECT * FROM t").value(), 0);
    EXPECT_EQ(c().execute("UPDATE t SET a = 0 WHERE a > 100").value(), 0);
    // Still three rows, because the update before it matched none.
    EXPECT_EQ(c().execute("DELETE FROM t").value(), 3);

    EXPECT_EQ(c().execute("INSERT INTO u (b) VALUES (?)", 7).value(), 1);
    // Read directly after the insert, before another insert on this connection can replace it. The
    // row is then found by it instead of by an assumed number.
    const auto rowid = c().last_insert_rowid();
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT b FROM u WHERE rowid = ?", rowid).value(), 7);
}

// An upsert tells a new row from an updated one and from one its conflict
// clause left alone, also when triggers of the table insert rows elsewhere
// and an earlier statement inserted one.
TEST_F(ConnectionTest, UpsertTellsInsertedFromUpdatedFromUnchanged) {
    // The triggers note in seen what really happened to t, which gives a second account to compare
    // with the results of upsert. Their own inserts must not be taken for a new row in t.
    ASSERT_TRUE(
        c().execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER); CREATE TABLE seen (what TEXT);"
                          "CREATE TRIGGER t_in AFTER INSERT ON t BEGIN INSERT INTO seen VALUES ('in'); END;"
                          "CREATE TRIGGER t_up AFTER UPDATE ON t BEGIN INSERT INTO seen VALUES ('up'); END;"));
    // The final WHERE skips the update unless the new value is greater, and that is the case
    // reported as unchanged.
    const std::string sql =
        "INSERT INTO t (id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v WHERE excluded.v > t.v";
    using U = Connection::Upserted;
    EXPECT_EQ(c().upsert(sql, "a", 1).value(), U::inserted);
    EXPECT_EQ(c().upsert(sql, "a", 2).value(), U::updated);
    // The row holds 2 by now and 1 > 2 is false, so the conflict clause leaves it alone and no
    // trigger fires.
    EXPECT_EQ(c().upsert(sql, "a", 1).value(), U::unchanged);
    // An insert into another table moves the last row id. The next upsert only updates and must
    // not be taken for an insert because of it.
    ASSERT_TRUE(c().execute("INSERT INTO seen VALUES ('other')"));
    EXPECT_EQ(c().upsert(sql, "a", 3).value(), U::updated);
    EXPECT_EQ(c().upsert(sql, "b", 1).value(), U::inserted);
    // The five rows are 'in' for a, 'up' for 2, 'other', 'up' for 3 and 'in' for b. The unchanged
    // call added none.
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT COUNT(*) FROM seen").value(), 5);
    // A failing statement comes back as an error and not as unchanged.
    EXPECT_FALSE(c().upsert("INSERT INTO nowhere VALUES (?)", 1).has_value());
}

TEST_F(ConnectionTest, DatabaseErrorsCarryCodeAndMessage) {
    auto missing = c().execute("SELECT * FROM no_such_table");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "error returned from database: (code: 1) no such table: no_such_table");

    ASSERT_TRUE(c().execute_batch("CREATE TABLE k (id TEXT PRIMARY KEY)"));
    ASSERT_TRUE(c().execute("INSERT INTO k VALUES (?)", "a"));
    auto dup = c().execute("INSERT INTO k VALUES (?)", "a");
    ASSERT_FALSE(dup);
    // 1555 is SQLite's extended code for a primary key conflict, although the message says UNIQUE.
    // is_unique_violation therefore has to accept it beside the code for plain unique columns.
    EXPECT_EQ(dup.error().text(), "error returned from database: (code: 1555) UNIQUE constraint failed: k.id");
    EXPECT_TRUE(dup.error().is_unique_violation());
    EXPECT_TRUE(dup.error().is_constraint());
    EXPECT_FALSE(dup.error().is_busy());

    // The failed statement left nothing behind: the same text runs again.
    EXPECT_TRUE(c().execute("INSERT INTO k VALUES (?)", "b"));
}

TEST_F(ConnectionTest, CachesStatementsByTextWithABound) {
    ASSERT_TRUE(c().execute_batch("CREATE TABLE t (a INTEGER)"));
    // Empties the cache so that statements run earlier on this connection do not enter the count.
    c().clear_statement_cache();
    // The text is the same five times and just the argument differs, so a single statement is
    // prepared and reused.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c().execute("INSERT INTO t (a) VALUES (?)", i));
    EXPECT_EQ(c().cached_statements(), 1u);
    // Goes 50 texts past the limit, so the cache has to drop entries on the way.
    for (std::size_t i = 0; i < Connection::kStatementCacheCapacity + 50; ++i) {
        // The number is written into the text on purpose: bound as an argument it would give one
        // text, and so one cache entry.
        ASSERT_TRUE(c().query_one<std::int64_t>(fmt::format("SELECT {} AS n", i)));
    }
    // Exactly the capacity: the cache is filled and stays full, but does not grow beyond it.
    EXPECT_EQ(c().cached_statements(), Connection::kStatementCacheCapacity);
    // A statement read after many others is still served.
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(), 5);
}

TEST_F(ConnectionTest, ExecuteBatchRunsScriptsWithCommentsAndStopsAtFirstError) {
    // Covers both comment styles and Windows line ends, before and between statements.
    ASSERT_TRUE(
        c().execute_batch("-- a script\r\nCREATE TABLE t (a INTEGER);\r\n/* c */ INSERT INTO t VALUES (1);\r\n"));
    // The three statements are not wrapped in a transaction. The row 2 written before the error
    // stays and the row 4 after it is never inserted, which leaves 1 and 2.
    auto bad = c().execute_batch("INSERT INTO t VALUES (2); INSERT INTO missing VALUES (3); INSERT INTO t VALUES (4);");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "error returned from database: (code: 1) no such table: missing");
    EXPECT_EQ(c().query_all<std::int64_t>("SELECT a FROM t ORDER BY a").value(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(c().execute_batch(""));
    // Text without a statement in it is nothing to run, which counts as success.
    EXPECT_TRUE(c().execute_batch("  -- only a comment"));
}

// ---------------------------------------------------------------- decoding

TEST_F(ConnectionTest, DecodesRecordsByColumnName) {
    // Columns in another order than the fields, plus one the record ignores.
    auto rows = c().query_all<Record>(
        "SELECT 'extra' AS unused, NULL AS maybe_amount, 'n' AS note, 1 AS flag, -2147483648 AS small, "
        "9000000000 AS count, 2.5 AS amount, 'first' AS name "
        "UNION ALL SELECT 'x', 3.0, NULL, 0, 2147483647, -1, 0.0, 'second'");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    const Record& a = (*rows)[0];
    EXPECT_EQ(a.name, "first");
    EXPECT_EQ(a.amount, 2.5);
    EXPECT_EQ(a.count, 9'000'000'000);
    // The smallest and, in the second row, the largest 32-bit value must pass, so the range check
    // may not be off by one at either end.
    EXPECT_EQ(a.small, std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(a.note, "n");
    EXPECT_EQ(a.maybe_amount, std::nullopt);
    // A UNION takes its column names from the first SELECT, so the values of the second are
    // matched by position: 'x' falls to the ignored column and 3.0 to maybe_amount.
    const Record& b = (*rows)[1];
    EXPECT_EQ(b.name, "second");
    EXPECT_EQ(b.small, std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(b.flag);
    EXPECT_EQ(b.note, std::nullopt);
    EXPECT_EQ(b.maybe_amount, 3.0);
}

TEST_F(ConnectionTest, DecodesTheFieldsOfADescribedBaseToo) {
    // The derived field comes first here, which shows that base fields are found by name as well
    // and not by their place.
    auto row = c().query_one<KindAndPlace>("SELECT 7 AS place, 'shown' AS shown, 'k' AS kind");
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().text());
    EXPECT_EQ((*row)->kind, "k");
    EXPECT_EQ((*row)->shown, "shown");
    EXPECT_EQ((*row)->place, 7);
    // Without the kind column a field of the base is missing, and that fails just as a missing
    // field of the struct itself would.
    auto missing = c().query_one<KindAndPlace>("SELECT 7 AS place, 'shown' AS shown");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbErrorKind::column_not_found);
}

TEST_F(ConnectionTest, StrictDecodingFailsTheWholeQueryNamingTheColumn) {
    // Each case replaces one column of a good row.
    auto query = [](std::string_view name, std::string_view amount, std::string_view count, std::string_view small,
                    std::string_view note, bool with_flag = true) {
        // The flag column can be left out altogether, which is a different failure from a column
        // that is there with a wrong value.
        return fmt::format(
            "SELECT {} AS name, {} AS amount, {} AS count, {} AS small, {}{} AS note, "
            "NULL AS maybe_amount",
            name, amount, count, small, with_flag ? "1 AS flag, " : "", note);
    };
    struct Case {
        std::string sql;
        std::string error;
    };
    // No conversion is done between types: the integer 1 is refused for a REAL field and 1.0 for
    // an INTEGER one. The two range cases lie one step outside the signed 32-bit limits,
    // 2147483647 and -2147483648.
    const Case cases[] = {
        {query("'a'", "1.0", "1", "1", "NULL", false), "no column found for name: flag"},
        {query("'a'", "NULL", "1", "1", "NULL"),
         "error occurred while decoding column \"amount\": unexpected NULL in a field that is not optional"},
        {query("'a'", "1", "1", "1", "NULL"),
         "error occurred while decoding column \"amount\": expected REAL, found INTEGER"},
        {query("'a'", "'1.0'", "1", "1", "NULL"),
         "error occurred while decoding column \"amount\": expected REAL, found TEXT"},
        {query("'a'", "1.0", "1.0", "1", "NULL"),
         "error occurred while decoding column \"count\": expected INTEGER, found REAL"},
        {query("'a'", "1.0", "'1'", "1", "NULL"),
         "error occurred while decoding column \"count\": expected INTEGER, found TEXT"},
        {query("5", "1.0", "1", "1", "NULL"),
         "error occurred while decoding column \"name\": expected TEXT, found INTEGER"},
        {query("X'41'", "1.0", "1", "1", "NULL"),
         "error occurred while decoding column \"name\": expected TEXT, found BLOB"},
        {query("'a'", "1.0", "1", "2147483648", "NULL"),
         "error occurred while decoding column \"small\": value 2147483648 is out of range for a signed 32-bit "
         "integer"},
        {query("'a'", "1.0", "1", "-2147483649", "NULL"),
         "error occurred while decoding column \"small\": value -2147483649 is out of range for a signed 32-bit "
         "integer"},
        {query("'a'", "1.0", "1", "1", "7"),
         "error occurred while decoding column \"note\": expected TEXT, found INTEGER"},
    };
    for (const auto& tc : cases) {
        // A decoding failure is the error of the query itself; no half-filled record is handed
        // out.
        auto one = c().query_one<Record>(tc.sql);
        ASSERT_FALSE(one) << tc.sql;
        EXPECT_EQ(one.error().text(), tc.error) << tc.sql;
        if (tc.error.starts_with("no column")) continue;  // a UNION needs the same columns
        // One bad row after a good one fails the whole list.
        auto all = c().query_all<Record>(query("'a'", "1.0", "1", "1", "NULL") + " UNION ALL " + tc.sql);
        ASSERT_FALSE(all) << tc.sql;
        EXPECT_EQ(all.error().text(), tc.error);
    }
    // A missing column fails even when no row comes back.
    auto empty = c().query_all<Record>(query("'a'", "1.0", "1", "1", "NULL", false) + " WHERE 0");
    // No row is there to decode, so the missing column has to be found from the statement's column
    // names.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, DbErrorKind::column_not_found);
}

TEST_F(ConnectionTest, ScalarQueries) {
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT 40 + ?", 2).value(), 42);
    EXPECT_EQ(c().query_scalar<std::string>("SELECT 'x' || ?", "y").value(), "xy");
    // An optional target takes NULL as a value, so this succeeds with an empty optional. It does
    // not mean that there was no row.
    EXPECT_EQ(c().query_scalar<std::optional<double>>("SELECT NULL").value(), std::nullopt);
    EXPECT_EQ(c().query_scalar<Bytes>("SELECT X'0102'").value(), (Bytes{1, 2}));
    // For query_one the lack of a row is a normal result and gives an empty optional.
    EXPECT_EQ(c().query_one<std::string>("SELECT 'x' WHERE 0").value(), std::nullopt);

    // query_scalar promises a value, so the same lack of a row is an error here.
    auto none = c().query_scalar<std::int64_t>("SELECT 1 WHERE 0");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, DbErrorKind::row_not_found);

    // The column has no alias, so SQLite names it after its expression and that name appears in
    // the message. A count is an INTEGER and is not turned into a double.
    auto wrong = c().query_scalar<double>("SELECT COUNT(*) FROM (SELECT 1)");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "error occurred while decoding column \"COUNT(*)\": expected REAL, found INTEGER");

    // There is a row here but its value is NULL, so the error is about decoding and not about a
    // missing row.
    auto null_scalar = c().query_scalar<std::int64_t>("SELECT NULL AS v");
    ASSERT_FALSE(null_scalar);
    EXPECT_EQ(null_scalar.error().kind, DbErrorKind::column_decode);
}

// ---------------------------------------------------------------- compensated sums

TEST_F(ConnectionTest, SumAndTotalUseCompensatedSummation) {
    // The column x is given no type, so SQLite stores the values as they are bound and does not
    // convert them.
    ASSERT_TRUE(c().execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, x)"));
    for (double x : {0.1, 10.1, 0.2}) ASSERT_TRUE(c().execute("INSERT INTO v (x) VALUES (?)", x));

    // Plain left-to-right addition gives 10.399999999999999.
    EXPECT_NE(0.1 + 10.1 + 0.2, 10.4);
    // Compared for exact equality on purpose: a tolerance would also accept the result of plain
    // addition.
    EXPECT_EQ(c().query_scalar<double>("SELECT sum(x) FROM v").value(), 10.4);
    // SQLite function names ignore case, so the upper-case spelling has to reach the same
    // aggregate.
    EXPECT_EQ(c().query_scalar<double>("SELECT SUM(x) FROM v").value(), 10.4);
    EXPECT_EQ(c().query_scalar<double>("SELECT total(x) FROM v").value(), 10.4);
    // The average is the compensated sum divided by the three rows; dividing the plain sum could
    // give another last digit.
    EXPECT_EQ(c().query_scalar<double>("SELECT avg(x) FROM v").value(), 10.4 / 3);
    // Grouped, each group on its own.
    ASSERT_TRUE(c().execute_batch("INSERT INTO v (x) VALUES (1.5)"));
    // The expression is 0 for the new row with id 4 and 1 for ids 1 to 3, so the 1.5 group sorts
    // first. Each group must start with its own empty state.
    EXPECT_EQ(c().query_all<double>("SELECT sum(x) FROM v GROUP BY id <= 3 ORDER BY id <= 3").value(),
              (std::vector<double>{1.5, 10.4}));
}

TEST_F(ConnectionTest, SumKeepsTheOtherRulesOfTheBuiltIns) {
    ASSERT_TRUE(c().execute_batch("CREATE TABLE v (x); CREATE TABLE empty (x);"));

    // No rows, or only NULLs: sum is NULL, total is 0.0, avg is NULL.
    EXPECT_EQ(c().query_scalar<std::optional<std::int64_t>>("SELECT sum(x) FROM empty").value(), std::nullopt);
    // Read into a plain double, which would fail to decode if total returned NULL.
    EXPECT_EQ(c().query_scalar<double>("SELECT total(x) FROM empty").value(), 0.0);
    EXPECT_EQ(c().query_scalar<std::optional<double>>("SELECT avg(x) FROM empty").value(), std::nullopt);
    ASSERT_TRUE(c().execute_batch("INSERT INTO v VALUES (NULL)"));
    EXPECT_EQ(c().query_scalar<std::optional<std::int64_t>>("SELECT sum(x) FROM v").value(), std::nullopt);

    // Integers only: an exact INTEGER, beyond 2^53 too; total is REAL.
    ASSERT_TRUE(c().execute_batch("INSERT INTO v VALUES (9007199254740993), (2), (NULL)"));
    EXPECT_EQ(c().query_scalar<std::string>("SELECT typeof(sum(x)) FROM v").value(), "integer");
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. The exact result 9007199254740995
    // therefore shows that integers are added as integers and that the NULL is skipped.
    EXPECT_EQ(c().query_scalar<std::int64_t>("SELECT sum(x) FROM v").value(), 9007199254740995);
    EXPECT_EQ(c().query_scalar<std::string>("SELECT typeof(total(x)) FROM v").value(), "real");

    // A REAL among integers makes the sum REAL; numeric text counts as a number.
    EXPECT_EQ(c().query_scalar<double>("SELECT sum(x) FROM (SELECT 1 AS x UNION ALL SELECT 0.5 UNION ALL "
                                       "SELECT '2')")
                  .value(),
              3.5);

    // Integer overflow is an error, not a wrapped value.
    auto overflow = c().query_scalar<std::int64_t>(
        "SELECT sum(x) FROM (SELECT 9223372036854775807 AS x UNION ALL SELECT 1)");
    ASSERT_FALSE(overflow);
    // One more than 9223372036854775807 does not fit 64 bits. The aggregate reports this itself,
    // and it arrives in the same form as other database errors.
    EXPECT_EQ(overflow.error().text(), "error returned from database: (code: 1) integer overflow");
    // total does not fail on it.
    EXPECT_EQ(
        c().query_scalar<double>("SELECT total(x) FROM (SELECT 9223372036854775807 AS x UNION ALL SELECT 1)").value(),
        9223372036854775808.0);
}

TEST_F(ConnectionTest, SumStillWorksAsAWindowFunction) {
    // All rows get g = 1, so the partition holds the whole table and the running sum never
    // restarts.
    ASSERT_TRUE(c().execute_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, x REAL, g INTEGER)"));
    const double xs[] = {5.0, 0.1, 10.1, 0.2};
    // Inserted one by one, so the ids follow the order of the array from 1 to 4 and can be used to
    // order the frames.
    for (double x : xs) ASSERT_TRUE(c().execute("INSERT INTO v (x, g) VALUES (?, 1)", x));

    // Running sum over the whole partition.
    auto running = c().query_all<double>("SELECT SUM(x) OVER (PARTITION BY g ORDER BY id) FROM v ORDER BY id");
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_EQ(running->size(), 4u);
    // The last running value covers all four rows: 5.0 + 0.1 + 10.1 + 0.2.
    EXPECT_EQ((*running)[3], 15.4);

    // A sliding frame removes values again (the inverse step): the last frame
    // holds 0.1, 10.1 and 0.2 after 5.0 left it.
    auto sliding = c().query_all<double>(
        "SELECT sum(x) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM v ORDER BY id");
    ASSERT_TRUE(sliding) << sliding.error().text();
    ASSERT_EQ(sliding->size(), 4u);
    // The first frame has no preceding rows and holds 5.0 alone.
    EXPECT_EQ((*sliding)[0], 5.0);
    // Taking 5.0 out again must leave no rounding residue behind, so the correction has to be
    // carried through removals as well as additions.
    EXPECT_EQ((*sliding)[3], 10.4);
    // The frame must agree to the last bit with a fresh sum over the same rows, ids 2 to 4, in
    // which 5.0 never took part.
    EXPECT_EQ((*sliding)[3], c().query_scalar<double>("SELECT sum(x) FROM v WHERE id >= 2").value());

    auto totals = c().query_all<double>(
        "SELECT total(x) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM v ORDER BY id");
    ASSERT_TRUE(totals);
    // total needs the same inverse step as sum, so its last frame is checked too.
    EXPECT_EQ(totals->back(), 10.4);
}

}  // namespace
}  // namespace plivon::db::testing
