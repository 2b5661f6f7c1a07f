#pragma once
// One SQLite connection with a per-connection prepared-statement cache,
// positional argument binding and strict row decoding.
//
//   auto n = conn.execute("UPDATE items SET name = ? WHERE id = ?", name, id);
//   auto row = conn.query_one<ItemRow>("SELECT id, name FROM items WHERE id = ?", id);
//   auto count = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM items");
//
// Arguments bind by position: text types -> TEXT, integral and bool -> INTEGER,
// floating point -> REAL, std::nullopt / nullptr / empty std::optional -> NULL,
// Blob and Bytes -> BLOB.
//
// Rows decode into a scalar (one-column queries: the first column) or into a
// struct described with BOOST_DESCRIBE_STRUCT, each field (its described bases' too) read from the result
// column of the same name. Decoding is strict: a missing column, NULL in a
// field that is not std::optional, a value whose storage class does not match
// the field (TEXT for std::string, REAL for double, INTEGER for integers and
// bool, BLOB for Bytes) or an integer outside the field's range fails the whole
// query with a DbError naming the column.
//
// A Connection is used by one thread at a time (the pool hands it out).

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "db/error.hpp"

namespace plivon::db {

class FifoMutex;

// A parameter whose kind is known only at run time (a value read from a JSON
// row, say): NULL, INTEGER, REAL or TEXT.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Owned bytes, read from and bound as BLOB.
using Bytes = std::vector<std::uint8_t>;

// A borrowed byte range bound as BLOB (the bytes must outlive the call).
struct Blob {
    const void* data = nullptr;
    std::size_t size = 0;

    Blob() = default;
    Blob(const void* d, std::size_t n) : data(d), size(n) {}
    // Implicit on purpose: bytes are bound as a parameter where a Blob is expected.
    // NOLINTNEXTLINE(google-explicit-constructor)
    Blob(std::span<const std::uint8_t> bytes) : data(bytes.data()), size(bytes.size()) {}
    Blob(const Bytes& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT(google-explicit-constructor)
    static Blob of(std::string_view text) { return Blob(text.data(), text.size()); }
};

namespace detail {

template <class T>
inline constexpr bool always_false = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
inline constexpr bool is_char_type_v = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                       std::is_same_v<T, unsigned char> || std::is_same_v<T, wchar_t> ||
                                       std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                       std::is_same_v<T, char32_t>;

// A type that one column decodes into.
template <class T>
inline constexpr bool is_column_value_v = std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                                          std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                                          std::is_same_v<T, float> || (std::is_integral_v<T> && !is_char_type_v<T>);

template <class T>
struct is_column_type : std::bool_constant<is_column_value_v<T>> {};
template <class T>
struct is_column_type<std::optional<T>> : std::bool_constant<is_column_value_v<T>> {};
template <class T>
inline constexpr bool is_column_type_v = is_column_type<T>::value;

template <class T>
inline constexpr bool is_record_v = boost::describe::has_describe_members<T>::value;

// Returned by bind_value for an unsigned value above INT64_MAX.
inline constexpr int kBindOutOfRange = -1;

inline int bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    // A null data pointer would bind NULL; an empty text must stay ''.
    return sqlite3_bind_text64(s, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

inline int bind_blob(sqlite3_stmt* s, int i, const void* data, std::size_t size) {
    if (size == 0) return sqlite3_bind_zeroblob(s, i, 0);  // a null pointer would bind NULL
    return sqlite3_bind_blob64(s, i, data, size, SQLITE_STATIC);
}

template <class T>
int bind_value(sqlite3_stmt* s, int i, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
        return sqlite3_bind_null(s, i);
    } else if constexpr (is_optional_v<U>) {
        return v.has_value() ? bind_value(s, i, *v) : sqlite3_bind_null(s, i);
    } else if constexpr (std::is_same_v<U, SqlValue>) {
        return std::visit([&](const auto& held) -> int { return bind_value(s, i, held); }, v);
    } else if constexpr (std::is_same_v<U, bool>) {
        return sqlite3_bind_int64(s, i, v ? 1 : 0);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return v == nullptr ? sqlite3_bind_null(s, i) : bind_text(s, i, std::string_view(v));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return bind_text(s, i, std::string_view(v));
    } else if constexpr (std::is_same_v<U, Blob>) {
        return bind_blob(s, i, v.data, v.size);
    } else if constexpr (std::is_same_v<U, Bytes>) {
        return bind_blob(s, i, v.data(), v.size());
    } else if constexpr (std::is_integral_v<U>) {
        static_assert(!is_char_type_v<U>, "bind a character as text (std::string_view) or cast it to an integer");
        if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t)) {
            if (v > static_cast<U>(std::numeric_limits<std::int64_t>::max())) return kBindOutOfRange;
        }
        return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
        return sqlite3_bind_double(s, i, static_cast<double>(v));
    } else {
        static_assert(always_false<U>, "unsupported argument type for an SQL parameter");
        return SQLITE_MISUSE;
    }
}

const char* storage_class_name(int type) noexcept;
std::string column_label(sqlite3_stmt* s, int col);
DbError decode_mismatch(sqlite3_stmt* s, int col, int expected, int found);
DbError decode_out_of_range(sqlite3_stmt* s, int col, std::int64_t value, std::string_view type);

// Reads one value whose storage class is not NULL.
template <class T>
std::expected<T, DbError> read_present(sqlite3_stmt* s, int col, int type) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (type != SQLITE_TEXT) return std::unexpected(decode_mismatch(s, col, SQLITE_TEXT, type));
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        const int n = sqlite3_column_bytes(s, col);
        return std::string(p ? p : "", static_cast<std::size_t>(n));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (type != SQLITE_BLOB) return std::unexpected(decode_mismatch(s, col, SQLITE_BLOB, type));
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
        const int n = sqlite3_column_bytes(s, col);
        return p ? Bytes(p, p + n) : Bytes{};
    } else if constexpr (std::is_floating_point_v<T>) {
        if (type != SQLITE_FLOAT) return std::unexpected(decode_mismatch(s, col, SQLITE_FLOAT, type));
        return static_cast<T>(sqlite3_column_double(s, col));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (type != SQLITE_INTEGER) return std::unexpected(decode_mismatch(s, col, SQLITE_INTEGER, type));
        return sqlite3_column_int64(s, col) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        if (type != SQLITE_INTEGER) return std::unexpected(decode_mismatch(s, col, SQLITE_INTEGER, type));
        const std::int64_t v = sqlite3_column_int64(s, col);
        if constexpr (!std::is_same_v<T, std::int64_t> && !std::is_same_v<T, long long>) {
            if (!std::in_range<T>(v)) {
                return std::unexpected(decode_out_of_range(
                    s, col, v,
                    fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "a signed" : "an unsigned", sizeof(T) * 8)));
            }
        }
        return static_cast<T>(v);
    } else {
        static_assert(always_false<T>, "unsupported column type");
    }
}

template <class T>
std::expected<T, DbError> read_column(sqlite3_stmt* s, int col) {
    const int type = sqlite3_column_type(s, col);
    if constexpr (is_optional_v<T>) {
        if (type == SQLITE_NULL) return T{};
        auto v = read_present<typename T::value_type>(s, col, type);
        if (!v) return std::unexpected(std::move(v.error()));
        return T{std::move(*v)};
    } else {
        if (type == SQLITE_NULL) {
            return std::unexpected(
                DbError::column_decode(column_label(s, col), "unexpected NULL in a field that is not optional"));
        }
        return read_present<T>(s, col, type);
    }
}

// Decodes rows of one statement into T; `prepare` looks the columns up once.
template <class T, class Enable = void>
struct RowReader {
    static_assert(always_false<T>,
                  "a row type must be a column type (std::string, integers, bool, double, Bytes, std::optional "
                  "of those) or a struct described with BOOST_DESCRIBE_STRUCT");
};

template <class T>
struct RowReader<T, std::enable_if_t<is_column_type_v<T>>> {
    std::expected<void, DbError> prepare(sqlite3_stmt* s) {
        if (sqlite3_column_count(s) < 1) {
            return std::unexpected(DbError{0, "no column found at index 0", DbErrorKind::column_not_found});
        }
        return {};
    }
    std::expected<T, DbError> read(sqlite3_stmt* s) { return read_column<T>(s, 0); }
};

template <class T>
struct RowReader<T, std::enable_if_t<is_record_v<T> && !is_column_type_v<T>>> {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    static constexpr std::size_t kCount = boost::mp11::mp_size<Members>::value;
    std::array<int, kCount> columns{};

    std::expected<void, DbError> prepare(sqlite3_stmt* s) {
        const int n = sqlite3_column_count(s);
        std::size_t k = 0;
        std::optional<DbError> error;
        boost::mp11::mp_for_each<Members>([&](auto member) {
            if (error) return;
            int found = -1;
            for (int c = 0; c < n; ++c) {
                const char* name = sqlite3_column_name(s, c);
                if (name != nullptr && std::strcmp(name, member.name) == 0) {
                    found = c;
                    break;
                }
            }
            if (found < 0) error = DbError::column_not_found(member.name);
            columns[k++] = found;
        });
        if (error) return std::unexpected(std::move(*error));
        return {};
    }

    std::expected<T, DbError> read(sqlite3_stmt* s) {
        T out{};
        std::size_t k = 0;
        std::optional<DbError> error;
        boost::mp11::mp_for_each<Members>([&](auto member) {
            if (error) return;
            using Field = std::remove_cvref_t<decltype(out.*member.pointer)>;
            static_assert(is_column_type_v<Field>,
                          "a record field must be std::string, an integer, bool, double, Bytes or std::optional "
                          "of those");
            auto v = read_column<Field>(s, columns[k++]);
            if (!v) {
                error = std::move(v.error());
                return;
            }
            out.*member.pointer = std::move(*v);
        });
        if (error) return std::unexpected(std::move(*error));
        return out;
    }
};

struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Resets a statement and drops its bindings when a call ends, so a cached
// statement never keeps a read transaction open or points at freed arguments.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

}  // namespace detail

class Connection;
class DbPool;

// A table a statement reads, as SQLite names it while the statement is
// prepared: its schema ("main", "temp", an attached one; empty when SQLite
// names none, as for a read of no column such as COUNT(*)) and its name.
struct TableRead {
    std::string schema;
    std::string table;
    friend bool operator==(const TableRead&, const TableRead&) = default;
};

// Records, while it lives, the tables that the statements run on one
// connection read. The pool's connections report them (SQLite's authorizer,
// called as a statement is prepared: a read through a view reports the
// view's own tables); a cached statement's reads are recorded once, when it
// is prepared, and count for every recording that runs it again. Recordings
// nest: what an inner one records counts for the outer one too. Used on the
// connection's thread, as the connection is.
class ReadTables {
public:
    struct Tables {
        std::vector<TableRead> tables;
        // Whether every statement run reported what it read (false on a
        // connection no pool opened, whose statements report nothing).
        bool complete = false;
    };

    explicit ReadTables(Connection& conn) noexcept;
    ~ReadTables() { (void)finish(); }
    ReadTables(const ReadTables&) = delete;
    ReadTables& operator=(const ReadTables&) = delete;

    // Ends the recording and hands over what it recorded.
    Tables finish();

private:
    friend class Connection;
    void add(std::string_view schema, std::string_view table);
    void add_all(const std::vector<TableRead>& reads);

    Connection* conn_;  // null once finished
    ReadTables* outer_;
    Tables read_;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Opens a connection with the given sqlite3_open_v2 flags. The file name
    // is used as it stands; a name that starts with "file:" is made "./file:..."
    // so that it is never read as a URI. `vfs` names a registered SQLite VFS
    // (null: the default one).
    static std::expected<std::unique_ptr<Connection>, DbError> open(const std::string& filename, int flags,
                                                                    const char* vfs = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* raw() const noexcept { return db_; }

    // Runs one statement (rows it returns are skipped). Returns the number of
    // rows the statement inserted, updated or deleted (0 for other statements).
    template <class... Args>
    std::expected<std::int64_t, DbError> execute(std::string_view sql, const Args&... args) {
        auto st = prepare_bound(sql, args...);
        if (!st) return std::unexpected(std::move(st.error()));
        detail::StatementReset reset{*st};
        return step_to_done(*st);
    }

    // execute() with parameters whose kinds are chosen at run time, bound by
    // position in the order given.
    std::expected<std::int64_t, DbError> execute_values(std::string_view sql, std::span<const SqlValue> values);

    // Runs a script of statements separated by semicolons (no arguments, no
    // caching). Stops at the first failing statement.
    std::expected<void, DbError> execute_batch(std::string_view sql);

    // The first row, or nullopt when the query returns none.
    template <class T, class... Args>
    std::expected<std::optional<T>, DbError> query_one(std::string_view sql, const Args&... args) {
        auto st = prepare_bound(sql, args...);
        if (!st) return std::unexpected(std::move(st.error()));
        detail::StatementReset reset{*st};
        detail::RowReader<T> reader;
        if (auto ok = reader.prepare(*st); !ok) return std::unexpected(std::move(ok.error()));
        const int rc = sqlite3_step(*st);
        if (rc == SQLITE_DONE) return std::optional<T>{};
        if (rc != SQLITE_ROW) return std::unexpected(last_error());
        auto row = reader.read(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        return std::optional<T>{std::move(*row)};
    }

    // Every row, in the order the query returns them.
    template <class T, class... Args>
    std::expected<std::vector<T>, DbError> query_all(std::string_view sql, const Args&... args) {
        auto st = prepare_bound(sql, args...);
        if (!st) return std::unexpected(std::move(st.error()));
        detail::StatementReset reset{*st};
        detail::RowReader<T> reader;
        if (auto ok = reader.prepare(*st); !ok) return std::unexpected(std::move(ok.error()));
        std::vector<T> rows;
        for (;;) {
            const int rc = sqlite3_step(*st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return std::unexpected(last_error());
            auto row = reader.read(*st);
            if (!row) return std::unexpected(std::move(row.error()));
            rows.push_back(std::move(*row));
        }
        return rows;
    }

    // The first column of the first row; a query without rows fails with
    // DbErrorKind::row_not_found. (Use std::optional<T> for a nullable value.)
    template <class T, class... Args>
    std::expected<T, DbError> query_scalar(std::string_view sql, const Args&... args) {
        static_assert(detail::is_column_type_v<T>, "query_scalar reads one column");
        auto row = query_one<T>(sql, args...);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!row->has_value()) return std::unexpected(DbError::row_not_found());
        return std::move(**row);
    }

    // What one INSERT ... ON CONFLICT DO UPDATE statement did to its row.
    enum class Upserted { inserted, updated, unchanged };
    // Runs an upsert and tells a new row from an updated one by whether it
    // set the last inserted rowid (an update through the conflict clause
    // sets none, and neither do the statement's triggers once they end).
    template <class... Args>
    std::expected<Upserted, DbError> upsert(std::string_view sql, const Args&... args) {
        sqlite3_set_last_insert_rowid(db_, kNoRowid);
        auto changed = execute(sql, args...);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed == 0) return Upserted::unchanged;
        return last_insert_rowid() != kNoRowid ? Upserted::inserted : Upserted::updated;
    }

    std::int64_t last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
    // True while a transaction is open on this connection.
    bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

    // The connection's latest error as a DbError.
    DbError last_error() const;

    // Refuses, while `writer_lock` is set, every statement that would change
    // the database (an INSERT, an UPDATE, a DELETE, schema changes, BEGIN
    // IMMEDIATE ...) unless the calling thread holds that lock: a pooled
    // reader connection given this by its pool fails such a statement with
    // DbErrorKind::write_on_reader and an error line in the log, instead of
    // writing beside the writer. Null (the default) lets every statement run.
    void guard_writes(const FifoMutex* writer_lock) noexcept { write_guard_ = writer_lock; }

    // Whether `pool` opened this connection (its writer's included).
    bool opened_by(const DbPool& pool) const noexcept { return owner_ == &pool; }

    // Number of statements currently cached.
    std::size_t cached_statements() const noexcept { return cache_.size(); }
    // Finalizes every cached statement.
    void clear_statement_cache();

    static constexpr std::size_t kStatementCacheCapacity = 256;

private:
    // No row is ever given this rowid by SQLite itself.
    static constexpr std::int64_t kNoRowid = std::numeric_limits<std::int64_t>::min();

    friend class DbPool;
    friend class ReadTables;

    explicit Connection(sqlite3* db);

    // A table the statement being prepared reads (from the pool's
    // authorizer): kept with the statement being cached, else recorded by
    // the open ReadTables.
    void note_read(const char* schema, const char* table);

    std::expected<sqlite3_stmt*, DbError> prepare_cached(std::string_view sql, int argument_count);

    // Steps a bound statement to its end, skipping the rows it returns; the
    // number of rows it inserted, updated or deleted (0 for other statements).
    std::expected<std::int64_t, DbError> step_to_done(sqlite3_stmt* st);

    template <class... Args>
    std::expected<sqlite3_stmt*, DbError> prepare_bound(std::string_view sql, const Args&... args) {
        auto st = prepare_cached(sql, static_cast<int>(sizeof...(Args)));
        if (!st) return st;
        if constexpr (sizeof...(Args) > 0) {
            int index = 0;
            int rc = SQLITE_OK;
            ((rc == SQLITE_OK ? (rc = detail::bind_value(*st, ++index, args)) : rc), ...);
            if (rc != SQLITE_OK) {
                sqlite3_clear_bindings(*st);
                if (rc == detail::kBindOutOfRange) {
                    return std::unexpected(
                        DbError::bind(fmt::format("argument {} is out of range for an SQL INTEGER", index)));
                }
                return std::unexpected(last_error());
            }
        }
        return st;
    }

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        std::uint64_t last_used = 0;
        // The tables it reads, as reported when it was prepared, and how
        // often SQLite had prepared it again by then (after a change of the
        // schema it does so as it runs, and its reads may then differ).
        std::vector<TableRead> reads;
        int reprepared = 0;
    };

    // The refusal of a write statement on a guarded connection, or none.
    std::optional<DbError> refuse_write(sqlite3_stmt* st) const;

    sqlite3* db_ = nullptr;
    const FifoMutex* write_guard_ = nullptr;
    std::unordered_map<std::string, CachedStatement, detail::TransparentStringHash, std::equal_to<>> cache_;
    std::uint64_t use_counter_ = 0;

    // What the statements read (see ReadTables): set while the pool's
    // authorizer reports it; the reads of a statement being prepared for the
    // cache; the innermost recording open.
    bool reports_reads_ = false;
    std::vector<TableRead>* preparing_ = nullptr;
    ReadTables* reading_ = nullptr;

    // Pool bookkeeping.
    const DbPool* owner_ = nullptr;
    Clock::time_point created_at_ = Clock::now();
    Clock::time_point idle_since_ = created_at_;
    // What the pool's hooks on this connection keep (outlives the handle:
    // destroyed after the destructor's close).
    std::shared_ptr<void> pool_hooks_;
};

// Lets the calling thread write on a guarded connection (see
// Connection::guard_writes) without the writer lock, or takes that back: for
// a test's own thread, whose fixtures seed rows on a borrowed connection,
// while the server's threads stay held to the rule.
void allow_guarded_writes_on_this_thread(bool allow) noexcept;

// Sets SQLite's process-wide options, once, before SQLite initialises:
// Connection::open calls it; code that opens SQLite by other means first
// (benchmarks) calls it before.
void configure_sqlite() noexcept;

// Registers `sum`, `total` and `avg` with compensated (Kahan-Babuska-Neumaier)
// summation on a connection, as aggregates and window functions. Returns an
// SQLite result code.
int register_compensated_sum(sqlite3* db);

}  // namespace plivon::db
