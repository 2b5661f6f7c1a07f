#include "areas/availability/list_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "base/read_mostly_mutex.hpp"
#include "base/time_format.hpp"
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
    date::sys_days day{};  // the business date's number
    // The time it answers for: from the clock it was read at (to the
    // millisecond, as the statements were given it) until the first moment
    // the same rows would read differently.
    SystemTime from{};
    SystemTime until{};
    std::shared_ptr<const http::CodedReply> reply;
    std::shared_ptr<const AvailabilityMap> map;  // what `reply` was encoded from
    std::uint64_t serial = 0;                    // of the read; 0: not kept

    // Whether the rows, read at `version` or later, on business day `at_day`
    // and at time `now`, would give the same list. Numbers only: every
    // request of an unchanged menu or list asks.
    bool answers(std::int64_t at_version, date::sys_days at_day, SystemTime now) const {
        return at_version <= version && at_day == day && from <= now && now < until;
    }
};

// The first whole millisecond from `from` on whose text (the clock as the
// held-stock statements are given it) is not below `bound`: where a text
// comparison of the clock with a stored time turns. The texts are of one
// width, so their order is that of time. None when no representable time's
// text reaches it.
std::optional<SystemTime> first_text_reaching(const std::string& bound, SystemTime from) {
    using std::chrono::milliseconds;
    SystemTime lo = std::chrono::floor<milliseconds>(from);
    SystemTime hi = std::chrono::floor<milliseconds>(SystemTime::max());
    if (base::format_rfc3339_millis(hi) < bound) return std::nullopt;
    if (!(base::format_rfc3339_millis(lo) < bound)) return lo;
    // The text of lo is below the bound, that of hi is not.
    while (hi - lo > milliseconds(1)) {
        const SystemTime mid = lo + std::chrono::floor<milliseconds>((hi - lo) / 2);
        if (base::format_rfc3339_millis(mid) < bound) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

// The first moment the rows read at `clock` would give another list without
// any write: the day of the just-paid cut-off turning, a held order's keep
// running out or coming within a day, a just-paid bill leaving its minutes.
SystemTime kept_until(const StockClock& clock, const StockTimeBounds& bounds) {
    // The cut-off is the date of two minutes ago.
    SystemTime until = std::chrono::floor<std::chrono::days>(clock.now - kJustPaidWindow) + std::chrono::days(1) +
                       kJustPaidWindow;
    // A keep stops holding once the clock's text reaches it, and starts once
    // the text of a day ahead does.
    if (bounds.hold_ends) {
        if (const auto at = first_text_reaching(*bounds.hold_ends, clock.now)) until = std::min(until, *at);
    }
    if (bounds.hold_enters) {
        if (const auto at = first_text_reaching(*bounds.hold_enters, clock.now + kHeldKeepWindow))
            until = std::min(until, *at - kHeldKeepWindow);
    }
    if (bounds.paid_window_ends) until = std::min(until, *bounds.paid_window_ends);
    return until;
}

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
    // The serial of the list kept under `key` when it answers for that
    // version, day and time (Kept::answers), with nothing copied or made on
    // the way.
    std::optional<std::uint64_t> kept_serial(const std::string& key, std::int64_t version, date::sys_days day,
                                             SystemTime now) {
        std::shared_lock lock(mutex_);
        const auto it = slots_.find(key);
        if (it == slots_.end()) return std::nullopt;
        const Kept* kept = it->second->kept.get();
        if (kept == nullptr || !kept->answers(version, day, now)) return std::nullopt;
        return kept->serial;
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
    base::ReadMostlyMutex mutex_;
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
    date::sys_days day{};
    SystemTime now{};
    std::string date;  // the business date's text, for a read (none from memory)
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
    ReadAt at;
    at.now = state.clock.now();
    at.version = db::kept_cache_version(*state.pool, c, db::kStockRowsVersion);
    if (auto day = time::kept_business_day(*state.pool, c, view_of(outlet), business_id, at.now)) {
        at.day = *day;
        at.date = time::format_calendar_date(date::year_month_day{*day});
        return at;
    }
    // Read again, to log the failure and take the default zone's date.
    at.date = outlet_business_date_or_default(c, business_id, outlet, at.now);
    if (const auto day = time::parse_calendar_date(at.date)) {
        at.day = date::sys_days{*day};
    } else {
        at.version.reset();  // read, but not kept
    }
    return at;
}

// The same from memory alone, with no connection; none when the version or
// the day rules must be read.
std::optional<ReadAt> kept_read_at(runtime::AppState& state, const std::string& business_id,
                                   const std::optional<std::string>& outlet) {
    ReadAt at;
    at.now = state.clock.now();
    at.version = db::kept_cache_version_now(*state.pool, db::kStockRowsVersion);
    if (!at.version) return std::nullopt;
    auto day = time::kept_business_day_now(*state.pool, view_of(outlet), business_id, at.now);
    if (!day) return std::nullopt;
    at.day = *day;
    return at;
}

// The kept list when it still answers (with its gzip form when that is
// wanted), counted as a hit of the list when `list` is set.
std::shared_ptr<const Kept> from_kept(const std::shared_ptr<const Kept>& kept, const ReadAt& at, bool want_gzip,
                                      bool list) {
    if (!kept || !kept->answers(*at.version, at.day, at.now)) return nullptr;
    if (want_gzip && !kept->reply->gzipped) return nullptr;
    if (list) cache().hits.fetch_add(1, std::memory_order_relaxed);
    return kept;
}

// The list read and encoded afresh; kept in `slot` (when given) if nothing
// changed the rows while they were read.
std::expected<std::shared_ptr<const Kept>, Error> read_list(db::Connection& c, const access::Claims& caller,
                                                            const std::optional<std::string>& outlet, const ReadAt& at,
                                                            bool want_gzip, Slot* slot) {
    auto read = menu_availability_read(c, outlet, caller.business_id, at.date, at.now);
    if (!read) return std::unexpected(Error::database(read.error()));
    auto kept = std::make_shared<Kept>();
    auto reply = std::make_shared<http::CodedReply>(encoded(encode_availability_list(read->map)));
    if (want_gzip) add_gzip(*reply);
    kept->reply = reply;
    kept->map = std::make_shared<const AvailabilityMap>(std::move(read->map));
    cache().builds.fetch_add(1, std::memory_order_relaxed);
    if (slot == nullptr || !at.version || !read->held_known) return kept;

    const StockClock clock = stock_clock(at.now);
    std::optional<StockTimeBounds> bounds = StockTimeBounds{};
    if (outlet) {
        auto found = store::stock_time_bounds(c, caller.business_id, *outlet, clock);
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
    kept->day = at.day;
    kept->from = std::chrono::floor<std::chrono::milliseconds>(at.now);
    kept->until = kept_until(clock, *bounds);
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
    if (kept && kept->answers(*at.version, at.day, at.now)) {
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

std::shared_ptr<const http::CodedReply> kept_availability_list(runtime::AppState& state, const access::Claims& caller,
                                                               bool want_gzip) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    const auto at = kept_read_at(state, caller.business_id, outlet);
    if (!at) return nullptr;
    const auto slot = cache().slot(slot_key(state.pool->serial(), caller.business_id, outlet));
    const auto kept = from_kept(cache().kept(*slot), *at, want_gzip, true);
    if (!kept) return nullptr;
    return kept->reply;
}

std::expected<OutletStock, Error> kept_outlet_stock(runtime::AppState& state, const access::Claims& caller,
                                                    std::optional<db::PooledConnection>& conn) {
    auto kept = current_list(state, caller, false, false, conn);
    if (!kept) return std::unexpected(kept.error());
    return OutletStock{(*kept)->map, (*kept)->serial};
}

std::optional<std::uint64_t> kept_outlet_stock_serial_now(runtime::AppState& state, const access::Claims& caller) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    const auto at = kept_read_at(state, caller.business_id, outlet);
    if (!at) return std::nullopt;
    return cache().kept_serial(slot_key(state.pool->serial(), caller.business_id, outlet), *at->version, at->day,
                               at->now);
}

AvailabilityListCacheStats availability_list_cache_stats() { return {cache().builds.load(), cache().hits.load()}; }

void clear_availability_list_cache() { cache().clear(); }
void set_availability_list_slots(std::size_t slots) { cache().set_max_slots(slots); }

}  // namespace plivon::availability
