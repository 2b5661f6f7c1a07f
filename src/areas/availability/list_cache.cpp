#include "areas/availability/list_cache.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/availability/store.hpp"
#include "areas/common/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "http/conditional.hpp"
#include "runtime/app_state.hpp"
#include "time/business_time.hpp"

namespace plivon::availability {
namespace {

constexpr std::string_view kTarget = log::target::kItemAvailability;

using common::Error;

// A kept list and what it was read under.
struct Kept {
    std::int64_t version = 0;
    std::string business_date;
    StockClock clock;  // the clock values the statements were given
    StockTimeBounds bounds;
    std::shared_ptr<const http::CodedReply> reply;
    std::shared_ptr<const AvailabilityMap> map;  // what `reply` was encoded from
    std::uint64_t serial = 0;                    // of the read; 0: not kept

    // Whether the rows, read at `version` or later, business date `date`
    // and time `now`, would give the same list.
    bool answers(std::int64_t at_version, std::string_view date, const StockClock& now) const {
        if (at_version > version || date != business_date) return false;
        // The statements compare these texts; the clock may only have moved
        // on, and by less than the next text a row holds.
        if (now.cutoff_date != clock.cutoff_date || now.now_text < clock.now_text) return false;
        if (bounds.hold_ends && now.now_text >= *bounds.hold_ends) return false;
        if (bounds.hold_enters && now.day_ahead_text >= *bounds.hold_enters) return false;
        return !bounds.paid_window_ends || now.now < *bounds.paid_window_ends;
    }
};

// One business and outlet of one database: its last list and the lock that
// lets one request at a time read it afresh (the others wait for its bytes).
struct Slot {
    std::mutex build;
    std::shared_ptr<const Kept> kept;  // guarded by the cache's mutex
};

// Every till's poll looks its slot and list up: those take the lock shared,
// a new slot or list takes it alone.
class ListCache {
public:
    std::shared_ptr<Slot> slot(const std::string& key) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = slots_.find(key); it != slots_.end()) return it->second;
        }
        std::unique_lock lock(mutex_);
        auto it = slots_.find(key);
        if (it != slots_.end()) return it->second;
        auto made = std::make_shared<Slot>();
        if (max_slots_ == 0) return made;  // keeps nothing
        if (slots_.size() >= max_slots_) slots_.clear();
        slots_.emplace(key, made);
        return made;
    }
    std::shared_ptr<const Kept> kept(const Slot& slot) {
        std::shared_lock lock(mutex_);
        return slot.kept;
    }
    void keep(Slot& slot, std::shared_ptr<const Kept> kept) {
        std::unique_lock lock(mutex_);
        slot.kept = std::move(kept);
    }
    void set_max_slots(std::size_t n) {
        std::unique_lock lock(mutex_);
        max_slots_ = n;
        slots_.clear();
    }
    void clear() {
        std::unique_lock lock(mutex_);
        slots_.clear();
        builds.store(0);
        hits.store(0);
    }

    std::atomic<std::uint64_t> builds{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> serials{0};  // never reset: a serial names one read for good

private:
    std::shared_mutex mutex_;
    std::size_t max_slots_ = kDefaultListSlots;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

ListCache& cache() {
    static ListCache c;
    return c;
}

std::string slot_key(std::uint64_t database, std::string_view business, const std::optional<std::string>& outlet) {
    std::string key = std::to_string(database);
    key += '/';
    key += std::to_string(business.size());
    key += ':';
    key += business;
    if (outlet) {
        key += '+';
        key += *outlet;
    }
    return key;
}

http::CodedReply encoded(std::string bytes) {
    http::CodedReply reply;
    reply.identity_etag = http::entity_tag_of(bytes);
    reply.gzipped_etag = http::gzip_etag(reply.identity_etag);
    reply.identity = std::make_shared<const std::string>(std::move(bytes));
    return reply;
}

void add_gzip(http::CodedReply& reply) {
    if (reply.gzipped) return;
    if (auto packed = http::gzip(*reply.identity))
        reply.gzipped = std::make_shared<const std::string>(std::move(*packed));
}

// What a list is read under: the version first, so that rows read after it
// are at least as new.
struct ReadAt {
    std::optional<std::int64_t> version;
    std::string date;
    StockClock clock;
};

std::optional<std::string_view> view_of(const std::optional<std::string>& outlet) {
    if (!outlet) return std::nullopt;
    return std::string_view(*outlet);
}

// The stock version and the outlet's day rules are the ones kept between
// the commits that change them (db/kept.hpp), read again on the request's
// connection (and kept) once such a commit came.
ReadAt read_at(runtime::AppState& state, db::Connection& c, const std::string& business_id,
               const std::optional<std::string>& outlet) {
    const auto now = state.clock.now();
    ReadAt at;
    at.version = db::kept_cache_version(*state.pool, c, db::kStockRowsVersion);
    auto date = time::kept_business_date(*state.pool, c, view_of(outlet), business_id, now);
    // Read again, to log the failure and take the default zone's date.
    at.date = date ? std::move(*date) : outlet_business_date_or_default(c, business_id, outlet, now);
    at.clock = stock_clock(now);
    return at;
}

// The same from memory alone, with no connection; none when the version or
// the day rules must be read.
std::optional<ReadAt> kept_read_at(runtime::AppState& state, const std::string& business_id,
                                   const std::optional<std::string>& outlet) {
    const auto now = state.clock.now();
    ReadAt at;
    at.version = db::kept_cache_version_now(*state.pool, db::kStockRowsVersion);
    if (!at.version) return std::nullopt;
    auto date = time::kept_business_date_now(*state.pool, view_of(outlet), business_id, now);
    if (!date) return std::nullopt;
    at.date = std::move(*date);
    at.clock = stock_clock(now);
    return at;
}

// The kept list when it still answers (with its gzip form when that is
// wanted), counted as a hit of the list when `list` is set.
std::shared_ptr<const Kept> from_kept(const std::shared_ptr<const Kept>& kept, const ReadAt& at, bool want_gzip,
                                      bool list) {
    if (!kept || !kept->answers(*at.version, at.date, at.clock)) return nullptr;
    if (want_gzip && !kept->reply->gzipped) return nullptr;
    if (list) cache().hits.fetch_add(1, std::memory_order_relaxed);
    return kept;
}

// The list read and encoded afresh; kept in `slot` (when given) if nothing
// changed the rows while they were read.
std::expected<std::shared_ptr<const Kept>, Error> read_list(db::Connection& c, const access::Claims& caller,
                                                            const std::optional<std::string>& outlet, const ReadAt& at,
                                                            bool want_gzip, Slot* slot) {
    auto read = menu_availability_read(c, outlet, caller.business_id, at.date, at.clock.now);
    if (!read) return std::unexpected(Error::database(read.error()));
    auto kept = std::make_shared<Kept>();
    auto reply = std::make_shared<http::CodedReply>(encoded(encode_availability_list(read->map)));
    if (want_gzip) add_gzip(*reply);
    kept->reply = reply;
    kept->map = std::make_shared<const AvailabilityMap>(std::move(read->map));
    cache().builds.fetch_add(1, std::memory_order_relaxed);
    if (slot == nullptr || !at.version || !read->held_known) return kept;

    std::optional<StockTimeBounds> bounds = StockTimeBounds{};
    if (outlet) {
        auto found = store::stock_time_bounds(c, caller.business_id, *outlet, at.clock);
        if (!found) {
            log::warn(kTarget, "the availability list is not kept: {}", found.error().text());
            return kept;
        }
        bounds = *found;
    }
    // Rows read across a write may be of a later version: they answer this
    // request but are not kept under this one.
    if (db::cache_version(c, db::kStockRowsVersion) != at.version) return kept;
    kept->version = *at.version;
    kept->business_date = at.date;
    kept->clock = at.clock;
    kept->bounds = *bounds;
    kept->serial = cache().serials.fetch_add(1, std::memory_order_relaxed) + 1;
    cache().keep(*slot, kept);
    return kept;
}

// Borrows a connection into `conn` unless it holds one.
std::expected<void, Error> borrow(runtime::AppState& state, std::optional<db::PooledConnection>& conn) {
    if (conn) return {};
    auto borrowed = state.pool->acquire();
    if (!borrowed) return std::unexpected(Error::database(borrowed.error()));
    conn.emplace(std::move(*borrowed));
    return {};
}

// The list as it stands now at the caller's outlet: kept, or read afresh on
// `conn` (borrowed into it when it holds none). `list` says whether the list
// itself is asked for (it counts the hits).
std::expected<std::shared_ptr<const Kept>, Error> current_list(runtime::AppState& state, const access::Claims& caller,
                                                               bool want_gzip, bool list,
                                                               std::optional<db::PooledConnection>& conn) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    const auto slot = cache().slot(slot_key(state.pool->serial(), caller.business_id, outlet));
    // Between the writes that change it, the kept list answers without a
    // connection.
    if (const auto at = kept_read_at(state, caller.business_id, outlet)) {
        if (auto hit = from_kept(cache().kept(*slot), *at, want_gzip, list)) return hit;
    }

    if (auto ok = borrow(state, conn); !ok) return std::unexpected(ok.error());
    ReadAt at = read_at(state, (*conn).get(), caller.business_id, outlet);
    if (!at.version) return read_list((*conn).get(), caller, outlet, at, want_gzip, nullptr);
    if (auto hit = from_kept(cache().kept(*slot), at, want_gzip, list)) return hit;

    // One request at a time reads an outlet's list afresh. The others wait
    // for its bytes without holding a reader connection the tills need, and
    // look again once it is done (mostly from memory).
    std::unique_lock building(slot->build, std::try_to_lock);
    if (!building.owns_lock()) {
        conn.reset();
        building.lock();
        if (const auto kept_at = kept_read_at(state, caller.business_id, outlet)) {
            if (auto hit = from_kept(cache().kept(*slot), *kept_at, want_gzip, list)) return hit;
        }
        if (auto ok = borrow(state, conn); !ok) return std::unexpected(ok.error());
        at = read_at(state, (*conn).get(), caller.business_id, outlet);
        if (!at.version) return read_list((*conn).get(), caller, outlet, at, want_gzip, nullptr);
    }
    auto kept = cache().kept(*slot);
    if (auto hit = from_kept(kept, at, want_gzip, list)) return hit;
    // Only the gzip form was missing: add it to the kept bytes.
    if (kept && kept->answers(*at.version, at.date, at.clock)) {
        auto with_gzip = std::make_shared<Kept>(*kept);
        auto reply = std::make_shared<http::CodedReply>(*kept->reply);
        add_gzip(*reply);
        with_gzip->reply = reply;
        cache().keep(*slot, with_gzip);
        return with_gzip;
    }
    return read_list((*conn).get(), caller, outlet, at, want_gzip, slot.get());
}

}  // namespace

std::expected<http::CodedReply, Error> cached_availability_list(runtime::AppState& state, const access::Claims& caller,
                                                                bool want_gzip) {
    std::optional<db::PooledConnection> conn;
    auto kept = current_list(state, caller, want_gzip, true, conn);
    if (!kept) return std::unexpected(kept.error());
    return *(*kept)->reply;
}

std::optional<http::CodedReply> kept_availability_list(runtime::AppState& state, const access::Claims& caller,
                                                       bool want_gzip) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    const auto at = kept_read_at(state, caller.business_id, outlet);
    if (!at) return std::nullopt;
    const auto slot = cache().slot(slot_key(state.pool->serial(), caller.business_id, outlet));
    const auto kept = from_kept(cache().kept(*slot), *at, want_gzip, true);
    if (!kept) return std::nullopt;
    return *kept->reply;
}

std::expected<OutletStock, Error> kept_outlet_stock(runtime::AppState& state, const access::Claims& caller,
                                                    std::optional<db::PooledConnection>& conn) {
    auto kept = current_list(state, caller, false, false, conn);
    if (!kept) return std::unexpected(kept.error());
    return OutletStock{(*kept)->map, (*kept)->serial};
}

std::optional<OutletStock> kept_outlet_stock_now(runtime::AppState& state, const access::Claims& caller) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    const auto at = kept_read_at(state, caller.business_id, outlet);
    if (!at) return std::nullopt;
    const auto slot = cache().slot(slot_key(state.pool->serial(), caller.business_id, outlet));
    const auto kept = from_kept(cache().kept(*slot), *at, false, false);
    if (!kept) return std::nullopt;
    return OutletStock{kept->map, kept->serial};
}

AvailabilityListCacheStats availability_list_cache_stats() { return {cache().builds.load(), cache().hits.load()}; }

void clear_availability_list_cache() { cache().clear(); }
void set_availability_list_slots(std::size_t slots) { cache().set_max_slots(slots); }

}  // namespace plivon::availability
