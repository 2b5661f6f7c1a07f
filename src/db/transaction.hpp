#pragma once
// Write transactions.
//
// begin_immediate borrows a connection, takes the in-process writer lock
// (writers queue in arrival order instead of spinning in SQLite's busy
// handler) and runs "BEGIN IMMEDIATE", so the database's write lock is held
// from the start. The transaction is committed or rolled back explicitly; a
// transaction dropped while open is rolled back. Never hold one across a
// network wait.
//
// Commit and rollback give the connection back to the pool at once (conn()
// must not be used after them), so what a handler reads afterwards borrows a
// connection of its own instead of a second one: a request holds at most one
// pooled connection at a time.
//
//   auto tx = db::begin_immediate(*state->pool);
//   if (!tx) return ApiErrorReply::internal(tx.error().text());
//   tx->conn().execute("UPDATE ...", ...);
//   record_sync_operation(tx->conn(), "order", id, "upsert");
//   if (auto ok = tx->commit(); !ok) ...

#include <expected>
#include <mutex>
#include <optional>

#include "db/pool.hpp"

namespace plivon::db {

class ImmediateTransaction {
public:
    ImmediateTransaction(ImmediateTransaction&&) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction();

    // The transaction's connection; only while it is open.
    Connection& conn() { return *conn_; }
    Connection* operator->() { return &*conn_; }

    // "COMMIT"; on failure the transaction is rolled back and the error returned.
    std::expected<void, DbError> commit();
    // "ROLLBACK".
    std::expected<void, DbError> rollback();
    bool open() const { return open_; }

private:
    friend std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool);
    ImmediateTransaction(PooledConnection conn, std::unique_lock<FifoMutex> writer);
    void finish();

    PooledConnection conn_;
    std::unique_lock<FifoMutex> writer_;
    bool open_ = true;
};

std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool);

// Runs `body(conn)` in one immediate transaction and commits when the body
// returns a value; when it returns an error the transaction is dropped, which
// rolls back everything the body wrote. `body` returns std::expected<T, E>;
// `to_error` turns a DbError of the begin or the commit into an E.
template <typename ToError, typename Body>
auto run_in_transaction(DbPool& pool, ToError&& to_error, Body&& body) -> decltype(body(std::declval<Connection&>())) {
    auto tx = begin_immediate(pool);
    if (!tx) return std::unexpected(to_error(tx.error()));
    auto result = body(tx->conn());
    if (!result) return result;
    if (auto committed = tx->commit(); !committed) return std::unexpected(to_error(committed.error()));
    return result;
}

// Runs `body(conn)` on one pooled connection, outside any transaction.
template <typename ToError, typename Body>
auto run_on_connection(DbPool& pool, ToError&& to_error, Body&& body) -> decltype(body(std::declval<Connection&>())) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(to_error(conn.error()));
    return body(conn->get());
}

}  // namespace plivon::db
