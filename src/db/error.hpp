#pragma once
// The error value of every database operation.
//
// `text()` is what callers log and what handlers put into a 500 reply:
//   SQLite errors   "error returned from database: (code: N) <sqlite message>"
//   pool time-out   "pool timed out while waiting for an open connection"
//   other kinds     the message as it stands (it names the column, the statement, ...)

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace plivon::db {

enum class DbErrorKind : std::uint8_t {
    database,          // SQLite reported an error; `code` is its extended result code
    pool_timed_out,    // no connection came free within the acquire time-out
    pool_closed,       // the pool was closed before or while waiting
    row_not_found,     // a query that must return a row returned none
    column_not_found,  // a record field names a column the result lacks
    column_decode,     // a value does not fit its field (NULL, storage type, range)
    bind,              // the arguments do not match the statement's parameters
    nested_borrow,     // a thread that holds a pooled connection borrowed another (checked builds)
    write_on_reader,   // a write statement on a pooled reader connection (checked builds)
    would_wait,        // a connection asked for on a thread that must not wait (base/no_wait.hpp)
};

struct DbError {
    int code = 0;  // SQLite extended result code for `database`, 0 otherwise
    std::string message;
    DbErrorKind kind = DbErrorKind::database;
    int system_errno = 0;  // the operating system's error behind an I/O failure, 0 if none

    std::string text() const;

    // SQLite's primary result code (the low byte of the extended code).
    int primary_code() const noexcept { return code & 0xff; }
    bool is_busy() const noexcept;             // SQLITE_BUSY or SQLITE_LOCKED
    bool is_constraint() const noexcept;       // any SQLITE_CONSTRAINT_*
    bool is_unique_violation() const noexcept; // UNIQUE or PRIMARY KEY constraint
    // SQLITE_FULL, or an I/O error whose cause is a full disk or quota.
    bool is_disk_full() const noexcept;

    static DbError database(int code, std::string message) {
        return DbError{code, std::move(message), DbErrorKind::database};
    }
    static DbError pool_timed_out();
    static DbError pool_closed();
    static DbError nested_borrow();
    static DbError write_on_reader();
    static DbError would_wait();
    static DbError row_not_found();
    static DbError column_not_found(std::string_view name);
    static DbError column_decode(std::string_view column, std::string_view detail);
    static DbError bind(std::string message) { return DbError{0, std::move(message), DbErrorKind::bind}; }
};

// How many database failures for lack of disk space this thread has met.
// A request's reply compares it before and after its handler: handlers often
// pass a database failure on in words of their own, or in none.
std::uint64_t disk_full_failures_on_this_thread() noexcept;
// Adds failures met on another thread on this thread's behalf (a write run
// for it by the thread that held the writer connection).
void add_disk_full_failures_on_this_thread(std::uint64_t count) noexcept;

}  // namespace plivon::db
