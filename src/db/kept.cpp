#include "db/kept.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::db::detail {
namespace {

struct SchemaTable {
    std::string schema;
    std::string type;
    std::int64_t wr = 0;
};
BOOST_DESCRIBE_STRUCT(SchemaTable, (), (schema, type, wr))

}  // namespace

std::expected<ReadKind, DbError> read_kind(Connection& conn, const TableRead& read) {
    const std::string_view name = read.table;
    if (name.starts_with("sqlite_")) {
        // The schema: a change of it counts as a commit of every table. The
        // others (sqlite_sequence, the statistics) are SQLite's own rows,
        // which the update hook does not report.
        if (read.schema != "temp" && (name == "sqlite_master" || name == "sqlite_schema")) return ReadKind::rowless;
        return ReadKind::uncounted;
    }
    auto rows = conn.query_all<SchemaTable>("SELECT schema, type, wr FROM pragma_table_list WHERE name = ?", name);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto in = [&](std::string_view schema) -> const SchemaTable* {
        auto it = std::find_if(rows->begin(), rows->end(), [&](const SchemaTable& r) { return r.schema == schema; });
        return it == rows->end() ? nullptr : &*it;
    };
    const SchemaTable* table = nullptr;
    if (!read.schema.empty()) {
        table = in(read.schema);
    } else {
        // A read of no column (COUNT(*)) names no schema: the table is the
        // one the name finds, a temporary one first.
        table = in("temp");
        if (table == nullptr) table = in("main");
        if (table == nullptr && !rows->empty()) table = &rows->front();
    }
    if (table == nullptr) {
        // Not in any schema: a table-valued function (json_each, a pragma's),
        // made of its arguments or of the schema.
        return read.schema.empty() || read.schema == "main" ? ReadKind::rowless : ReadKind::uncounted;
    }
    // Only the main database's commits are counted.
    if (table->schema != "main") return ReadKind::uncounted;
    if (table->type == "view") return ReadKind::rowless;
    if (table->type == "table" && table->wr == 0) return ReadKind::counted;
    // A virtual table (a full-text index: its writes are its module's) or
    // one of its shadow tables, or a WITHOUT ROWID table.
    return ReadKind::uncounted;
}

std::vector<std::string> KeptTables::tables() const {
    std::shared_lock lock(mu_);
    return counted_;
}

std::optional<KeptTables::Mark> KeptTables::mark_locked(const DbPool& pool) const {
    // The epoch read first: a mark counted at it is the mark now. A commit
    // being counted meanwhile raises the epoch before anyone is answered
    // that it took place, so an answer by the mark of the epoch before it
    // is one that came before it.
    const std::optional<std::uint64_t> epoch = pool.commit_epoch();
    if (!epoch) return std::nullopt;
    if (auto memo = memo_mark(pool.serial(), *epoch)) return memo;
    const std::optional<DbPool::StampAt> at = pool.commit_stamp_at(std::span<const std::string>(counted_));
    if (!at) return std::nullopt;
    memo_keep(pool.serial(), *at);
    return Mark{at->stamp, generation_};
}

std::optional<KeptTables::Mark> KeptTables::memo_mark(std::uint64_t database, std::uint64_t epoch) const noexcept {
    const std::uint64_t before = memo_.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) return std::nullopt;
    const std::uint64_t memo_database = memo_.database.load(std::memory_order_relaxed);
    const std::uint64_t memo_epoch = memo_.epoch.load(std::memory_order_relaxed);
    const std::uint64_t stamp = memo_.stamp.load(std::memory_order_relaxed);
    const std::uint64_t generation = memo_.generation.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (memo_.sequence.load(std::memory_order_relaxed) != before) return std::nullopt;
    if (before == 0 || memo_database != database || memo_epoch != epoch || generation != generation_) {
        return std::nullopt;
    }
    return Mark{stamp, generation_};
}

void KeptTables::memo_keep(std::uint64_t database, const DbPool::StampAt& at) const noexcept {
    std::uint64_t sequence = memo_.sequence.load(std::memory_order_relaxed);
    // Another thread writing it, or one that wrote it since: left to them.
    if ((sequence & 1) != 0 ||
        !memo_.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire)) {
        return;
    }
    memo_.database.store(database, std::memory_order_relaxed);
    memo_.epoch.store(at.epoch, std::memory_order_relaxed);
    memo_.stamp.store(at.stamp, std::memory_order_relaxed);
    memo_.generation.store(generation_, std::memory_order_relaxed);
    memo_.sequence.store(sequence + 2, std::memory_order_release);
}

const KeptTables::Known* KeptTables::known_locked(const TableRead& read) const {
    auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.read == read; });
    return it == known_.end() ? nullptr : &*it;
}

std::optional<KeptTables::Mark> KeptTables::settle(DbPool& pool, Connection& conn, const ReadTables::Tables& reads,
                                                   const Mark& before, std::uint64_t epoch) {
    if (!reads.complete) return std::nullopt;
    std::vector<TableRead> unknown;
    {
        std::shared_lock lock(mu_);
        for (const TableRead& read : reads.tables) {
            const Known* known = known_locked(read);
            if (known == nullptr) {
                unknown.push_back(read);
            } else if (known->kind == ReadKind::uncounted) {
                return std::nullopt;
            }
        }
        if (unknown.empty() && current_locked(before)) return before;
    }
    std::vector<Known> learnt;
    learnt.reserve(unknown.size());
    for (TableRead& read : unknown) {
        auto kind = read_kind(conn, read);
        if (!kind) return std::nullopt;  // looked up again by the next read
        learnt.push_back(Known{std::move(read), *kind});
    }
    std::unique_lock lock(mu_);
    bool keepable = true;
    for (Known& k : learnt) {
        if (k.kind == ReadKind::uncounted) keepable = false;
        if (known_locked(k.read) != nullptr) continue;  // learnt meanwhile
        if (k.kind == ReadKind::uncounted) {
            log::warn(log::target::kDatabase,
                      "a value kept in memory reads {}{}{}, whose commits are not counted (a virtual, WITHOUT ROWID, "
                      "temporary or attached table, or one of SQLite's own): it is read afresh every time",
                      k.read.schema, k.read.schema.empty() ? "" : ".", k.read.table);
        }
        if (k.kind == ReadKind::counted &&
            std::find(counted_.begin(), counted_.end(), k.read.table) == counted_.end()) {
            counted_.push_back(k.read.table);
            ++generation_;
        }
        known_.push_back(std::move(k));
    }
    if (!keepable) return std::nullopt;
    if (current_locked(before)) return before;
    // The tables counted grew since `before` was taken (by this fill or
    // another): a mark over them taken now says what it would have said
    // then only when nothing was committed in between.
    const std::optional<Mark> now = mark_locked(pool);
    if (!now || pool.commit_epoch() != epoch) return std::nullopt;
    return now;
}

}  // namespace plivon::db::detail
