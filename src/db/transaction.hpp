#pragma once
// Write transactions.
//
// Every write transaction runs on the pool's one writer connection, as one
// member of a batch committed together (see db/writer.hpp): the requests'
// writes are serialised in arrival order, each undone alone when it fails or
// rolls back, and each answered only once its batch is committed. A commit
// therefore returns when the write is as durable as a transaction committed
// alone; what a handler does after it (live events, reading back on a pooled
// connection) sees the committed rows.
//
// begin_immediate waits for the connection and returns it inside the
// transaction; the transaction is committed or rolled back explicitly, and a
// transaction dropped while open is rolled back. Never hold one across a
// network wait: every other writer waits for it. conn() must not be used
// after commit or rollback, and no pooled connection may be borrowed while
// the transaction is open (with the nested-borrow check on, that borrow
// fails): a request holds at most one connection at a time.
//
//   auto tx = db::begin_immediate(*state->pool);
//   if (!tx) return ApiErrorReply::internal(tx.error().text());
//   tx->conn().execute("UPDATE ...", ...);
//   record_sync_operation(tx->conn(), "order", id, "upsert");
//   if (auto ok = tx->commit(); !ok) ...
//
// begin_own_transaction is begin_immediate for a large background write (a
// bootstrap, a pulled page, an import): the writes are not one member of a
// batch but a transaction of their own, begun after the batch before it has
// committed and committed alone (see db/writer.hpp for why a savepoint must
// not hold many thousands of rows). The tills' writes that come meanwhile
// wait for it, so keep it as short as the work allows.
//
// run_in_transaction hands the writing over as a closure instead, which the
// thread that holds the writer connection runs in turn: no thread waits for
// its own turn, so it is the cheaper form for a short write.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"

namespace plivon::db {

class ImmediateTransaction {
public:
    ImmediateTransaction(ImmediateTransaction&&) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction();

    // The transaction's connection; only while it is open.
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

    // Keeps the writes and returns once they are committed; on failure they
    // are undone and the error returned.
    std::expected<void, DbError> commit();
    // Undoes the writes.
    std::expected<void, DbError> rollback();
    bool open() const { return open_; }

private:
    friend std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool);
    friend std::expected<ImmediateTransaction, DbError> begin_own_transaction(DbPool& pool);
    ImmediateTransaction(std::shared_ptr<DbPool> pool, std::unique_ptr<WriteMember> member, Connection* conn);
    std::expected<void, DbError> finish(bool keep);

    std::shared_ptr<DbPool> pool_;
    std::unique_ptr<WriteMember> member_;
    Connection* conn_ = nullptr;
    bool open_ = true;
};

std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool);
std::expected<ImmediateTransaction, DbError> begin_own_transaction(DbPool& pool);

// Runs `body(conn)` in one write transaction and returns once it is
// committed, when the body returns a value; when it returns an error (or
// throws) everything the body wrote is undone and the error returned (or the
// exception rethrown here). `body` returns std::expected<T, E> and may run on
// another thread than the caller's, with the caller waiting; `to_error`
// turns a DbError of the begin or the commit into an E.
template <typename ToError, typename Body>
auto run_in_transaction(DbPool& pool, ToError&& to_error, Body&& body) -> decltype(body(std::declval<Connection&>())) {
    using Result = decltype(body(std::declval<Connection&>()));
    struct Context {
        Body& body;
        std::optional<Result> result;
        std::exception_ptr thrown;
    } context{body, std::nullopt, nullptr};
    WriteMember member;
    member.context = &context;
    member.run = [](void* raw, Connection& conn) -> bool {
        auto& c = *static_cast<Context*>(raw);
        try {
            c.result.emplace(c.body(conn));
            return c.result->has_value();
        } catch (...) {
            c.thrown = std::current_exception();
            return false;
        }
    };
    auto outcome = pool.writer().submit(member);
    if (context.thrown) std::rethrow_exception(context.thrown);
    if (!outcome) return std::unexpected(to_error(outcome.error()));
    return std::move(*context.result);
}

// The same for a body whose error is a DbError: a failed begin or commit is
// returned as it is.
template <typename Body>
auto run_in_transaction(DbPool& pool, Body&& body) -> decltype(body(std::declval<Connection&>())) {
    return run_in_transaction(pool, [](const DbError& e) { return e; }, std::forward<Body>(body));
}

// One write statement as a write of its own through the writer, never on a
// pooled connection: the number of rows it changed.
template <class... Args>
std::expected<std::int64_t, DbError> execute_write(DbPool& pool, std::string_view sql, const Args&... args) {
    return run_in_transaction(pool, [&](Connection& conn) -> std::expected<std::int64_t, DbError> {
        return conn.execute(sql, args...);
    });
}

// Runs `body(conn)` on one pooled connection, outside any transaction.
template <typename ToError, typename Body>
auto run_on_connection(DbPool& pool, ToError&& to_error, Body&& body) -> decltype(body(std::declval<Connection&>())) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(to_error(conn.error()));
    return body(conn->get());
}

}  // namespace plivon::db
