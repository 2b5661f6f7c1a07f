#pragma once
// Values read from the database and kept in memory until a commit changes one
// of the tables they are read from, so that a request that needs them (the
// de-authorisation flag, the menu's versions, an outlet's day rules) borrows
// no connection while they stand.
//
//   static db::KeptValues<bool> flag({"app_settings"});
//   auto on = flag.get(pool, key, [&](db::Connection& conn) -> std::expected<bool, db::DbError> { ... });
//
// The pool counts the commits that changed each table, once each has taken
// place and before the statement that committed returns (DbPool::
// commit_stamp). A value is read on a connection borrowed for it, outside any
// transaction, in one snapshot, after the count of its tables was taken; it
// answers only while that count stands. A commit that replaced what it was
// read from has raised the count before anyone learns of it (the writer
// answers a write after its batch's commit), so from then on every request
// reads the value again, once. Every writer of the database is a connection
// of the pool (the writer, and the pooled connections that tools and
// start-up write on with the writer lock held), so none is missed; another
// process writing the same file would be.
//
// The tables must be ordinary tables (SQLite's update hook does not see the
// rows of a WITHOUT ROWID table). When the pool cannot count commits, every
// get reads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/read_snapshot.hpp"

namespace plivon::db {

// Values by key (a text the caller makes unique per database row or rows
// read); at most `capacity` of them (past that it starts empty again).
template <class Value>
class KeptValues {
public:
    KeptValues(std::initializer_list<std::string_view> tables, std::size_t capacity = 1024)
        : names_(tables.begin(), tables.end()), capacity_(capacity) {
        tables_.assign(names_.begin(), names_.end());
    }
    KeptValues(const KeptValues&) = delete;
    KeptValues& operator=(const KeptValues&) = delete;

    // The value of `key` as the database holds it now: kept, or read by
    // `fill(conn)` (a std::expected<Value, DbError>) on a connection borrowed
    // for it, inside one read transaction, and kept when it holds one. Must
    // not be called while the thread holds a connection of the pool or its
    // writer (that borrow would be a nested one).
    template <class Fill>
    std::expected<Value, DbError> get(DbPool& pool, std::string_view key, Fill&& fill) {
        const std::optional<std::uint64_t> stamp = pool.commit_stamp(tables_);
        if (stamp) {
            if (auto kept = find(pool.serial(), *stamp, key)) return std::move(*kept);
        }
        std::expected<Value, DbError> fresh = std::unexpected(DbError::pool_closed());
        {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(std::move(conn.error()));
            const ReadSnapshot snapshot(conn->get());
            fresh = fill(conn->get());
        }
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (fresh && stamp) keep(pool.serial(), *stamp, key, *fresh);
        return fresh;
    }

    // The value of `key` when it is kept and still stands; nothing is read.
    std::optional<Value> kept(const DbPool& pool, std::string_view key) const {
        const std::optional<std::uint64_t> stamp = pool.commit_stamp(tables_);
        if (!stamp) return std::nullopt;
        return find(pool.serial(), *stamp, key);
    }

    // Reads by `get` so far (for tests and benchmarks).
    std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::uint64_t database = 0;
        std::uint64_t stamp = 0;
        Value value;
    };

    std::optional<Value> find(std::uint64_t database, std::uint64_t stamp, std::string_view key) const {
        std::shared_lock lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.database != database || it->second.stamp != stamp) return std::nullopt;
        return it->second.value;
    }

    void keep(std::uint64_t database, std::uint64_t stamp, std::string_view key, const Value& value) {
        std::unique_lock lock(mu_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            // A slower read of an older count must not replace a newer one.
            if (it->second.database == database && it->second.stamp > stamp) return;
            it->second = Entry{database, stamp, value};
            return;
        }
        if (entries_.size() >= capacity_) entries_.clear();
        entries_.emplace(std::string(key), Entry{database, stamp, value});
    }

    const std::vector<std::string> names_;
    std::vector<std::string_view> tables_;
    const std::size_t capacity_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Entry, detail::TransparentStringHash, std::equal_to<>> entries_;
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace plivon::db
