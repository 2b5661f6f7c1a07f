#pragma once
// Values read from the database and kept in memory until a commit changes one
// of the tables they are read from, so that a request that needs them (the
// de-authorisation flag, the menu's versions, an outlet's day rules) borrows
// no connection while they stand.
//
//   static db::KeptValues<bool> flag;
//   auto on = flag.get(pool, key, [&](db::Connection& conn) -> std::expected<bool, db::DbError> { ... });
//
// The tables a value is kept by are the ones its fill reads, never a list
// written beside it: the pool's connections report every table a statement
// reads as it is prepared (a read through a view reports the view's tables),
// and each fill is recorded (db::ReadTables). What the fills of one
// KeptValues have read, together, is what each of its values is kept by; a
// fill that reads a table none read before adds it, and nothing kept before
// answers after that.
//
// The pool counts the commits that changed each table, once each has taken
// place and before the statement that committed returns (DbPool::
// commit_stamp). A value is read on a connection outside any transaction, in
// one snapshot, after the count of its tables was taken; it answers only
// while that count stands. A commit that replaced what it was read from has
// raised the count before anyone learns of it (the writer answers a write
// after its batch's commit), so from then on every request reads the value
// again, once. Every writer of the database is a connection of the pool (the
// writer, and the pooled connections that tools and start-up write on with
// the writer lock held), so none is missed; another process writing the same
// file would be.
//
// A table whose commits the pool cannot count keeps nothing: a value whose
// fill reads a virtual table (a full-text index), a WITHOUT ROWID table (the
// update hook does not see their rows), one of SQLite's own (sqlite_sequence)
// or a temporary or attached table is read afresh every time, and the log
// says so once. When the pool cannot count commits at all, every get reads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/read_mostly_mutex.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/read_snapshot.hpp"

namespace plivon::db {

namespace detail {

// How the commits of a table that a fill read are counted.
enum class ReadKind : std::uint8_t {
    counted,    // an ordinary table of the database
    rowless,    // holds no rows of its own: a view (its tables are reported
                // apart), a table-valued function, the schema (a change of it
                // counts for every table)
    uncounted,  // its commits are not counted: nothing read from it is kept
};

// The kind of one table read, looked up in the schema on `conn`.
std::expected<ReadKind, DbError> read_kind(Connection& conn, const TableRead& read);

// What the fills of one KeptValues have read, and the count of it that a
// kept value stands by; the state behind KeptValues that is not its values.
class KeptTables {
public:
    KeptTables() = default;
    KeptTables(const KeptTables&) = delete;
    KeptTables& operator=(const KeptTables&) = delete;

    // The names of the tables counted so far.
    std::vector<std::string> tables() const;

protected:
    // The count of the tables learnt (DbPool::commit_stamp) and the
    // generation of that set: a value kept under a mark answers only while
    // both stand.
    struct Mark {
        std::uint64_t stamp = 0;
        std::uint64_t generation = 0;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    // The mark now; none when the pool cannot count. The caller holds mu_.
    std::optional<Mark> mark_locked(const DbPool& pool) const;
    bool current_locked(const Mark& mark) const noexcept { return mark.generation == generation_; }

    // The mark to keep a value under that a fill read on `conn`, recording
    // `reads`, in a snapshot begun after `before` and then `epoch` (the
    // pool's commit_epoch) were taken; none when it must not be kept (it
    // read a table whose commits are not counted, or the tables learnt grew
    // while commits came). Learns what the fill read first. Takes mu_.
    std::optional<Mark> settle(DbPool& pool, Connection& conn, const ReadTables::Tables& reads, const Mark& before,
                               std::uint64_t epoch);

    mutable base::ReadMostlyMutex mu_;

private:
    struct Known {
        TableRead read;
        ReadKind kind;
    };
    const Known* known_locked(const TableRead& read) const;

    // The last mark counted, with the pool and the commit epoch it was
    // counted at: while that epoch stands nothing was committed, and the
    // mark is the same without looking each table's count up (every kept
    // look-up of every request takes a mark). A sequence lock: odd while a
    // thread writes it, and written only by a thread that made it odd.
    struct MarkMemo {
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::uint64_t> database{0};
        std::atomic<std::uint64_t> epoch{0};
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint64_t> generation{0};
    };
    std::optional<Mark> memo_mark(std::uint64_t database, std::uint64_t epoch) const noexcept;
    void memo_keep(std::uint64_t database, const DbPool::StampAt& at) const noexcept;
    mutable MarkMemo memo_;

    std::vector<Known> known_;
    std::vector<std::string> counted_;  // the counted tables' names, each once
    std::uint64_t generation_ = 0;      // raised with every name counted_ gains
};

}  // namespace detail

// Values by key (a text the caller makes unique per database row or rows
// read); at most `capacity` of them (past that it starts empty again).
template <class Value>
class KeptValues : public detail::KeptTables {
public:
    explicit KeptValues(std::size_t capacity = 1024) : capacity_(capacity) {}

    // The value of `key` as the database holds it now: kept, or read by
    // `fill(conn)` (a std::expected<Value, DbError>) on a connection borrowed
    // for it, inside one read transaction, and kept when it holds one. Must
    // not be called while the thread holds a connection of the pool or its
    // writer (that borrow would be a nested one).
    template <class Fill>
    std::expected<Value, DbError> get(DbPool& pool, std::string_view key, Fill&& fill) {
        if (auto kept = this->kept(pool, key)) return std::move(*kept);
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        return get(pool, conn->get(), key, fill);
    }

    // The same on `conn`, a connection of `pool` the caller holds (a request
    // that reads more on it). Outside a transaction as get above; inside
    // one, whose snapshot may be older than any count taken now, the value
    // is read as that snapshot holds it and not kept.
    template <class Fill>
    std::expected<Value, DbError> get(DbPool& pool, Connection& conn, std::string_view key, Fill&& fill) {
        if (conn.in_transaction() || !conn.opened_by(pool)) {
            reads_.fetch_add(1, std::memory_order_relaxed);
            return fill(conn);
        }
        // The epoch first: settle keeps a value under a mark taken later
        // only when no commit came since.
        const std::optional<std::uint64_t> epoch = pool.commit_epoch();
        std::optional<Mark> mark;
        {
            std::shared_lock lock(mu_);
            mark = mark_locked(pool);
            if (mark) {
                if (auto kept = find_locked(pool.serial(), *mark, key)) return std::move(*kept);
            }
        }
        std::expected<Value, DbError> fresh = std::unexpected(DbError::pool_closed());
        ReadTables::Tables read;
        {
            const ReadSnapshot snapshot(conn);
            ReadTables recording(conn);
            fresh = fill(conn);
            read = recording.finish();
        }
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (!fresh || !mark || !epoch) return fresh;
        if (const auto at = settle(pool, conn, read, *mark, *epoch)) keep(pool.serial(), *at, key, *fresh);
        return fresh;
    }

    // The value of `key` when it is kept and still stands; nothing is read.
    std::optional<Value> kept(const DbPool& pool, std::string_view key) const {
        return peek(pool, key, [](const Value& value) { return value; });
    }

    // `use(value)` on the value of `key` when it is kept and still stands,
    // with no copy of it made: its result, or none. Runs with the lock
    // shared, so `use` must be short and must not look at these values.
    template <class Use>
    auto peek(const DbPool& pool, std::string_view key, Use&& use) const
        -> std::optional<std::invoke_result_t<Use&, const Value&>> {
        std::shared_lock lock(mu_);
        const std::optional<Mark> mark = mark_locked(pool);
        if (!mark) return std::nullopt;
        const Value* value = find_in_locked(pool.serial(), *mark, key);
        if (value == nullptr) return std::nullopt;
        return use(*value);
    }

    // Reads by `get` so far (for tests and benchmarks).
    std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::uint64_t database = 0;
        Mark mark;
        Value value;
    };

    const Value* find_in_locked(std::uint64_t database, const Mark& mark, std::string_view key) const {
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.database != database || it->second.mark != mark) return nullptr;
        return &it->second.value;
    }
    std::optional<Value> find_locked(std::uint64_t database, const Mark& mark, std::string_view key) const {
        if (const Value* value = find_in_locked(database, mark, key)) return *value;
        return std::nullopt;
    }

    void keep(std::uint64_t database, const Mark& mark, std::string_view key, const Value& value) {
        std::unique_lock lock(mu_);
        // Learnt more tables since: the mark no longer says what it did.
        if (!current_locked(mark)) return;
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            // A slower read of an older count must not replace a newer one.
            if (it->second.database == database && current_locked(it->second.mark) &&
                it->second.mark.stamp > mark.stamp) {
                return;
            }
            it->second = Entry{database, mark, value};
            return;
        }
        if (entries_.size() >= capacity_) entries_.clear();
        entries_.emplace(std::string(key), Entry{database, mark, value});
    }

    const std::size_t capacity_;
    std::unordered_map<std::string, Entry, detail::TransparentStringHash, std::equal_to<>> entries_;
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace plivon::db
