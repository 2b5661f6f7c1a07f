#include "db/transaction.hpp"
#include <expected>
#include <mutex>
#include <utility>
#include "db/error.hpp"
#include "db/fifo_mutex.hpp"
#include "db/pool.hpp"

namespace plivon::db {

ImmediateTransaction::ImmediateTransaction(PooledConnection conn, std::unique_lock<FifoMutex> writer)
    : conn_(std::move(conn)), writer_(std::move(writer)) {}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : conn_(std::move(other.conn_)), writer_(std::move(other.writer_)), open_(other.open_) {
    other.open_ = false;
}

ImmediateTransaction::~ImmediateTransaction() {
    if (open_) (void)rollback();
}

void ImmediateTransaction::finish() {
    open_ = false;
    conn_.release();
    if (writer_.owns_lock()) writer_.unlock();
}

std::expected<void, DbError> ImmediateTransaction::commit() {
    if (!open_) return {};
    auto r = conn_->execute_batch("COMMIT");
    if (!r) {
        // A failed COMMIT leaves the transaction open: undo it before the
        // connection goes back to the pool.
        (void)conn_->execute_batch("ROLLBACK");
        finish();
        return std::unexpected(std::move(r.error()));
    }
    finish();
    return {};
}

std::expected<void, DbError> ImmediateTransaction::rollback() {
    if (!open_) return {};
    auto r = conn_->execute_batch("ROLLBACK");
    finish();
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool) {
    // Writers queue on the in-process lock in arrival order; the pool borrow
    // comes after it so a queued writer holds no connection while it waits.
    std::unique_lock<FifoMutex> writer(pool.writer_lock());
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto r = (*conn)->execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
    return ImmediateTransaction(std::move(*conn), std::move(writer));
}

}  // namespace plivon::db
