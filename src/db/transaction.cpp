#include "db/transaction.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"

namespace plivon::db {

ImmediateTransaction::ImmediateTransaction(std::shared_ptr<DbPool> pool, std::unique_ptr<WriteMember> member,
                                           Connection* conn)
    : pool_(std::move(pool)), member_(std::move(member)), conn_(conn) {}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : pool_(std::move(other.pool_)),
      member_(std::move(other.member_)),
      conn_(std::exchange(other.conn_, nullptr)),
      open_(std::exchange(other.open_, false)) {}

ImmediateTransaction::~ImmediateTransaction() {
    if (open_) (void)rollback();
}

std::expected<void, DbError> ImmediateTransaction::finish(bool keep) {
    if (!open_) return {};
    open_ = false;
    conn_ = nullptr;
    return pool_->writer().leave(*member_, keep);
}

std::expected<void, DbError> ImmediateTransaction::commit() { return finish(true); }

std::expected<void, DbError> ImmediateTransaction::rollback() { return finish(false); }

std::expected<ImmediateTransaction, DbError> begin_immediate(DbPool& pool) {
    auto member = std::make_unique<WriteMember>();
    auto conn = pool.writer().enter(*member);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return ImmediateTransaction(pool.shared_from_this(), std::move(member), *conn);
}

std::expected<ImmediateTransaction, DbError> begin_own_transaction(DbPool& pool) {
    auto member = std::make_unique<WriteMember>();
    member->alone = true;
    auto conn = pool.writer().enter(*member);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return ImmediateTransaction(pool.shared_from_this(), std::move(member), *conn);
}

}  // namespace plivon::db
