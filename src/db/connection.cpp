/*
 * Opens SQLite connections, runs SQL on them through a cache of prepared statements and turns
 * SQLite failures into DbError values. A call with arguments goes through prepare_cached, which
 * finds or compiles the statement, notes the tables it reads and applies the write guard; the
 * values are then bound and the statement is stepped. Scripts take a separate path that compiles,
 * checks and runs one statement at a time without the cache. Cache, open recording and guard
 * belong to the connection, while the disk-full count and the permission to write past the guard
 * belong to the thread.
 */
#include "db/connection.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/error.hpp"
#include "db/fifo_mutex.hpp"

namespace plivon::db {

// ---------------------------------------------------------------- DbError

std::string DbError::text() const {
    // Only errors of kind database show a code. A unique violation with code 2067, for example,
    // reads "error returned from database: (code: 2067) UNIQUE constraint failed: items.id".
    if (kind == DbErrorKind::database) return fmt::format("error returned from database: (code: {}) {}", code, message);
    return message;
}

bool DbError::is_busy() const noexcept {
    return kind == DbErrorKind::database && (primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED);
}

bool DbError::is_constraint() const noexcept {
    return kind == DbErrorKind::database && primary_code() == SQLITE_CONSTRAINT;
}

bool DbError::is_unique_violation() const noexcept {
    // Compares the full extended code, 2067 or 1555, because the primary code 19 would also match
    // NOT NULL, CHECK and foreign key failures.
    return kind == DbErrorKind::database && (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

bool DbError::is_disk_full() const noexcept {
    if (kind != DbErrorKind::database) return false;
    // A full disk shows itself as SQLITE_FULL or as an I/O error whose system error says no space
    // or quota exceeded, so system_errno has to be filled in before this is asked.
    return primary_code() == SQLITE_FULL ||
           (primary_code() == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT));
}

namespace {
thread_local std::uint64_t disk_full_failures = 0;

// The error SQLite reports on `db` now, with the system error behind it.
DbError current_error(sqlite3* db) {
    DbError error = DbError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    // Set before the disk-full test below, which reads it. Each call that finds a full disk adds
    // one to the thread's count, so asking twice about one failure counts it twice.
    error.system_errno = sqlite3_system_errno(db);
    if (error.is_disk_full()) ++disk_full_failures;
    return error;
}
}  // namespace

std::uint64_t disk_full_failures_on_this_thread() noexcept { return disk_full_failures; }

void add_disk_full_failures_on_this_thread(std::uint64_t count) noexcept { disk_full_failures += count; }

// This and the factories below use code 0, since no SQLite result lies behind them; callers tell
// them apart by kind.
DbError DbError::pool_timed_out() {
    return DbError{0, "pool timed out while waiting for an open connection", DbErrorKind::pool_timed_out};
}

DbError DbError::pool_closed() {
    return DbError{0, "attempted to acquire a connection on a closed pool", DbErrorKind::pool_closed};
}

DbError DbError::nested_borrow() {
    return DbError{0, "a second pooled connection was borrowed by a thread that already holds one",
                   DbErrorKind::nested_borrow};
}

DbError DbError::would_wait() {
    return DbError{0, "a connection was asked for on a thread that must not wait", DbErrorKind::would_wait};
}

DbError DbError::write_on_reader() {
    return DbError{0, "a write statement ran on a pooled reader connection; writes go through the writer",
                   DbErrorKind::write_on_reader};
}

DbError DbError::row_not_found() {
    return DbError{0, "no rows returned by a query that expected to return at least one row",
                   DbErrorKind::row_not_found};
}

DbError DbError::column_not_found(std::string_view name) {
    return DbError{0, fmt::format("no column found for name: {}", name), DbErrorKind::column_not_found};
}

DbError DbError::column_decode(std::string_view column, std::string_view detail) {
    return DbError{0, fmt::format("error occurred while decoding column \"{}\": {}", column, detail),
                   DbErrorKind::column_decode};
}

// ---------------------------------------------------------------- decoding helpers

namespace detail {

const char* storage_class_name(int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        case SQLITE_NULL: return "NULL";
        default: return "an unknown type";
    }
}

std::string column_label(sqlite3_stmt* s, int col) {
    // SQLite returns a null name when it runs out of memory; the zero-based index then stands in,
    // as in "#0" for the first column.
    const char* name = sqlite3_column_name(s, col);
    return name != nullptr ? std::string(name) : fmt::format("#{}", col);
}

DbError decode_mismatch(sqlite3_stmt* s, int col, int expected, int found) {
    return DbError::column_decode(column_label(s, col),
                                  fmt::format("expected {}, found {}", storage_class_name(expected),
                                              storage_class_name(found)));
}

DbError decode_out_of_range(sqlite3_stmt* s, int col, std::int64_t value, std::string_view type) {
    return DbError::column_decode(column_label(s, col), fmt::format("value {} is out of range for {}", value, type));
}

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Semicolons count as blank, so "SELECT 1;;" passes as one statement. Comments do not, and
// prepare_cached hands them to SQLite to judge.
bool only_blank(const char* p, const char* end) {
    return std::all_of(p, end, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; });
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
    // Statements go first: sqlite3_close_v2 keeps the handle alive as long as one of them is not
    // finalized.
    clear_statement_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

void configure_sqlite() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        // With memory statistics on (SQLite's default) every allocation inside
        // SQLite takes one process-wide mutex, which every connection's
        // thread then queues on. Nothing here reads those statistics. The
        // setting only takes before SQLite initialises; after that it fails
        // harmlessly and the statistics stay on.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
}

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::string& filename, int flags,
                                                                     const char* vfs) {
    configure_sqlite();
    // A name that starts with "file:" would be read as a URI when URI names are
    // enabled; "./" keeps it a plain relative file name.
    std::string name = filename.starts_with("file:") ? "./" + filename : filename;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; the error is read before that. Without a handle only the result code is left to
        // describe.
        DbError error = db != nullptr ? current_error(db) : DbError::database(rc, sqlite3_errstr(rc));
        if (db != nullptr) sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

DbError Connection::last_error() const { return current_error(db_); }

// Files a reported read under the statement being cached, else under the open recording, else
// nowhere. While a statement is being cached, reports of tables a, a, b, a leave just a and b in
// its list.
void Connection::note_read(const char* schema, const char* table) {
    if (table == nullptr) return;
    const std::string_view in = schema != nullptr ? std::string_view(schema) : std::string_view();
    const std::string_view name(table);
    if (preparing_ == nullptr) {
        // A statement prepared past the cache (a script's, or SQLite's own
        // as a statement runs: a full-text index's reads of its tables).
        if (reading_ != nullptr) reading_->add(in, name);
        return;
    }
    // A statement reports each column it reads: mostly the last table again.
    auto& reads = *preparing_;
    if (!reads.empty() && reads.back().table == name && reads.back().schema == in) return;
    const auto same = [&](const TableRead& r) { return r.table == name && r.schema == in; };
    if (std::none_of(reads.begin(), reads.end(), same)) reads.push_back(TableRead{std::string(in), std::string(name)});
}

// ---------------------------------------------------------------- ReadTables

ReadTables::ReadTables(Connection& conn) noexcept : conn_(&conn), outer_(conn.reading_) {
    read_.complete = conn.reports_reads_;
    // Puts this recording on top of the connection's stack; outer_ already holds the one beneath.
    // Recordings therefore have to end in the reverse order of their start.
    conn.reading_ = this;
}

ReadTables::Tables ReadTables::finish() {
    // The destructor calls finish again after an explicit call; the null pointer makes that second
    // call do nothing.
    if (conn_ == nullptr) return {};
    conn_->reading_ = outer_;
    conn_ = nullptr;
    if (outer_ != nullptr) {
        outer_->add_all(read_.tables);
        outer_->read_.complete = outer_->read_.complete && read_.complete;
    }
    return std::move(read_);
}

void ReadTables::add(std::string_view schema, std::string_view table) {
    const auto same = [&](const TableRead& r) { return r.table == table && r.schema == schema; };
    if (std::none_of(read_.tables.begin(), read_.tables.end(), same)) {
        read_.tables.push_back(TableRead{std::string(schema), std::string(table)});
    }
}

void ReadTables::add_all(const std::vector<TableRead>& reads) {
    for (const TableRead& r : reads) add(r.schema, r.table);
}

void Connection::clear_statement_cache() {
    // The map holds bare pointers, so each is finalized before its entry goes. A statement pointer
    // handed out by prepare_cached is dead after this.
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
}

namespace {
thread_local bool t_guarded_writes_allowed = false;

// "VACUUM INTO 'file'" writes a copy of the database, not the database: a
// reader may run it (a backup), though SQLite counts every VACUUM a write.
bool vacuum_into(std::string_view sql) {
    const auto upper = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string s = upper(sql);
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || s.compare(start, 6, "VACUUM") != 0) return false;
    // For "VACUUM INTO 'b.db'" start is 0 and the search begins at 6, the space before INTO, so it
    // matches; a plain "VACUUM" has nothing there and counts as a write.
    return s.find(" INTO ", start + 6) != std::string::npos;
}
}  // namespace

void allow_guarded_writes_on_this_thread(bool allow) noexcept { t_guarded_writes_allowed = allow; }

std::optional<DbError> Connection::refuse_write(sqlite3_stmt* st) const {
    // Any one of these lets the statement run: no guard, a thread given leave, a statement SQLite
    // calls read-only, or a caller that holds the writer lock.
    if (write_guard_ == nullptr || t_guarded_writes_allowed || sqlite3_stmt_readonly(st) != 0 ||
        write_guard_->held_by_this_thread()) {
        return std::nullopt;
    }
    const char* sql = sqlite3_sql(st);
    if (sql != nullptr && vacuum_into(sql)) return std::nullopt;
    log::error(log::target::kDatabase, "{}: {}", DbError::write_on_reader().text(),
               log::untrusted(sql != nullptr ? std::string_view(sql) : std::string_view()));
    return DbError::write_on_reader();
}

// The cache is keyed by the exact text, so two spellings of one query take two entries. The
// returned statement still belongs to the cache: the caller binds and runs it, then resets it, and
// must not finalize it.
std::expected<sqlite3_stmt*, DbError> Connection::prepare_cached(std::string_view sql, int argument_count) {
    sqlite3_stmt* stmt = nullptr;
    if (auto it = cache_.find(sql); it != cache_.end()) {
        if (reading_ != nullptr &&
            sqlite3_stmt_status(it->second.stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != it->second.reprepared) {
            // SQLite prepared it again since its reads were recorded (the
            // schema changed, and a view may read other tables now): it is
            // prepared afresh below, so that they are recorded again.
            sqlite3_finalize(it->second.stmt);
            cache_.erase(it);
        } else {
            it->second.last_used = ++use_counter_;
            stmt = it->second.stmt;
            if (reading_ != nullptr) reading_->add_all(it->second.reads);
        }
    }
    if (stmt == nullptr) {
        const char* tail = nullptr;
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return std::unexpected(DbError::bind("the SQL text is too long"));
        }
        std::vector<TableRead> reads;
        // While this is set, note_read collects into the local vector. It is cleared right after
        // compiling, since it would otherwise point at a vector that is gone.
        preparing_ = &reads;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, &tail);
        preparing_ = nullptr;
        if (rc != SQLITE_OK) return std::unexpected(last_error());
        detail::StatementPtr owned(stmt);
        if (stmt == nullptr) return std::unexpected(DbError::bind("the SQL text holds no statement"));
        const char* end = sql.data() + sql.size();
        if (tail != nullptr && !detail::only_blank(tail, end)) {
            // Anything after the first statement other than comments is a
            // second statement, which one call never runs silently.
            sqlite3_stmt* next = nullptr;
            const int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
            detail::StatementPtr owned_next(next);
            if (rc2 != SQLITE_OK) return std::unexpected(last_error());
            if (next != nullptr) {
                return std::unexpected(
                    DbError::bind("the SQL text holds more than one statement; use execute_batch for scripts"));
            }
        }
        // With 256 entries the next new text pushes out the one used longest ago, found by the
        // smallest last_used.
        if (cache_.size() >= kStatementCacheCapacity) {
            auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
                return a.second.last_used < b.second.last_used;
            });
            sqlite3_finalize(oldest->second.stmt);
            cache_.erase(oldest);
        }
        if (reading_ != nullptr) reading_->add_all(reads);
        cache_.emplace(std::string(sql), CachedStatement{owned.release(), ++use_counter_, std::move(reads),
                                                         sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0)});
    }
    // Checked on each call, cached or not, because the guard or the thread's hold on the writer
    // lock may have changed since. A refused statement stays cached.
    if (auto refused = refuse_write(stmt)) return std::unexpected(std::move(*refused));
    // SQLite reports the highest parameter number, so a text that uses ?1 in two places takes one
    // argument.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != argument_count) {
        return std::unexpected(DbError::bind(fmt::format(
            "the statement takes {} parameter(s) but {} argument(s) were given", expected, argument_count)));
    }
    return stmt;
}

std::expected<std::int64_t, DbError> Connection::execute_values(std::string_view sql,
                                                                std::span<const SqlValue> values) {
    auto st = prepare_cached(sql, static_cast<int>(values.size()));
    if (!st) return std::unexpected(std::move(st.error()));
    detail::StatementReset reset{*st};
    int index = 0;
    for (const SqlValue& value : values) {
        const int rc = std::visit([&](const auto& v) { return detail::bind_value(*st, ++index, v); }, value);
        if (rc != SQLITE_OK) return std::unexpected(last_error());
    }
    return step_to_done(*st);
}

std::expected<std::int64_t, DbError> Connection::step_to_done(sqlite3_stmt* st) {
    const auto before = sqlite3_total_changes64(db_);
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        return std::unexpected(last_error());
    }
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, so a CREATE TABLE
    // after a 3-row update would still give 3. The total has not moved in that case, and 0 is
    // returned.
    return sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
}

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
    const char* p = sql.data();
    const char* end = p + sql.size();
    while (p < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Each statement is compiled only once those before it have run, so a script can create a
        // table and then fill it. Nothing here undoes the earlier ones when a later one fails.
        const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
        if (rc != SQLITE_OK) return std::unexpected(last_error());
        detail::StatementPtr stmt(raw);
        // The position must move forward on each turn or the loop would not end.
        if (tail == nullptr || tail <= p) tail = end;
        p = tail;
        if (!stmt) continue;  // only white space or comments
        if (auto refused = refuse_write(stmt.get())) return std::unexpected(std::move(*refused));
        for (;;) {
            const int step = sqlite3_step(stmt.get());
            if (step == SQLITE_ROW) continue;
            if (step == SQLITE_DONE) break;
            return std::unexpected(last_error());
        }
    }
    return {};
}

}  // namespace plivon::db
