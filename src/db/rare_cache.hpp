#pragma once
// Values of rows that change rarely (the printers, staff names, an outlet's
// time zone and settings), kept in memory between the changes of those rows.
//
// The database holds one version of all of them (cache_versions, name
// 'rare_rows'), raised by triggers in the same transaction as any change of
// those rows, whoever makes it: a till, the pull, an outlet bootstrap, a
// wipe. A step reads the version first, on the connection it then reads its
// rows on (RareRead), and a kept value answers only for the same database at
// the same version. A value read before a change therefore never answers
// once that change has committed: from then on every step reads the new
// version, and the value is read again.
//
//   const auto rare = db::RareRead::on(conn, pool);
//   auto name = names.get(rare, staff_id, [&] { return read_name(conn, staff_id); });
//
// When the version cannot be read (a database without the table), nothing is
// kept or answered from memory: every get reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "db/connection.hpp"

namespace plivon::db {

class DbPool;

// The name of the version of the rows an item's availability is made of.
inline constexpr std::string_view kStockRowsVersion = "stock_rows";

// One version of cache_versions, read on the connection given (none: no
// such row, or it cannot be read).
std::optional<std::int64_t> cache_version(Connection& conn, std::string_view name);
// The same as the database holds it now, kept in memory between the commits
// that change what it is read from (db/kept.hpp): read again on `conn`, a
// connection of `pool` outside a transaction, only once one did.
std::optional<std::int64_t> kept_cache_version(DbPool& pool, Connection& conn, std::string_view name);
// The kept one while it stands, from memory alone; none when it must be read
// (or there is no such row).
std::optional<std::int64_t> kept_cache_version_now(const DbPool& pool, std::string_view name);

// The rare rows' version of one database, read on the step's connection.
class RareRead {
public:
    static RareRead on(Connection& conn, const DbPool& pool);

    Connection& conn() const noexcept { return conn_; }
    std::optional<std::int64_t> version() const noexcept { return version_; }
    std::uint64_t database() const noexcept { return database_; }

private:
    RareRead(Connection& conn, std::uint64_t database, std::optional<std::int64_t> version)
        : conn_(conn), database_(database), version_(version) {}

    Connection& conn_;
    std::uint64_t database_;
    std::optional<std::int64_t> version_;
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// Values by key; at most `capacity` of them (past that it starts empty again).
template <class Value>
class RareCache {
public:
    explicit RareCache(std::size_t capacity = 4096) : capacity_(capacity) {}
    RareCache(const RareCache&) = delete;
    RareCache& operator=(const RareCache&) = delete;

    // The value kept for `key` at the version read, or what `fill()` reads
    // (a Value, or a std::expected<Value, E> kept only when it holds one).
    template <class Fill>
    std::invoke_result_t<Fill&> get(const RareRead& rare, std::string_view key, Fill&& fill) {
        using Result = std::invoke_result_t<Fill&>;
        if (const auto version = rare.version()) {
            std::lock_guard lock(mu_);
            if (auto it = entries_.find(key);
                it != entries_.end() && it->second.database == rare.database() && it->second.version == *version) {
                ++hits_;
                return Result(it->second.value);
            }
        }
        Result fresh = fill();
        if (const auto version = rare.version()) {
            const Value* value = nullptr;
            if constexpr (detail::is_expected<Result>::value) {
                if (fresh) value = &*fresh;
            } else {
                value = &fresh;
            }
            if (value != nullptr) {
                std::lock_guard lock(mu_);
                if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.clear();
                entries_.insert_or_assign(std::string(key), Entry{rare.database(), *version, *value});
            }
        }
        return fresh;
    }

    // Answers from memory so far (for tests and benchmarks).
    std::uint64_t hits() const {
        std::lock_guard lock(mu_);
        return hits_;
    }

private:
    struct Entry {
        std::uint64_t database = 0;
        std::int64_t version = 0;
        Value value;
    };

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry, detail::TransparentStringHash, std::equal_to<>> entries_;
    std::uint64_t hits_ = 0;
};

}  // namespace plivon::db
