#include "areas/catalogue/menu_cache.hpp"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "areas/availability/service.hpp"
#include "areas/catalogue/budgeted_entries.hpp"
#include "areas/catalogue/listing.hpp"
#include "areas/catalogue/records.hpp"
#include "areas/catalogue/store.hpp"
#include "areas/common/error.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/read_mostly_mutex.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "http/conditional.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::catalogue {
namespace {

constexpr std::string_view kTarget = log::target::kItems;

using common::Error;

// The stock fields of an item, in the order and with the omissions of the
// item record, so that their encoding is the item's own.
struct StockPart {
    bool in_stock = true;
    bool in_stock_today = true;
    std::optional<std::string> stock_reason;
    std::optional<double> quantity;
    std::optional<double> held;
    std::optional<double> available;

    static constexpr std::array<std::string_view, 4> json_omit_if_absent{"stock_reason", "quantity", "held",
                                                                         "available"};
};
BOOST_DESCRIBE_STRUCT(StockPart, (), (in_stock, in_stock_today, stock_reason, quantity, held, available))

// ",\"in_stock\":...": the record's members without its braces, after a comma.
std::string stock_text(const Item& item) {
    StockPart part{item.in_stock, item.in_stock_today, item.stock_reason, item.quantity, item.held, item.available};
    std::string text = json::to_json(part);
    text.front() = ',';
    text.pop_back();
    return text;
}

const std::string& sellable_text() {
    static const std::string text = stock_text(Item{});
    return text;
}

// The encoded catalogue part of one query's items: each item's text before
// and after its stock fields.
struct Entry {
    std::vector<std::string> ids;
    std::vector<std::string> heads;
    std::vector<std::string> tails;
    std::array<unsigned char, 32> digest{};  // of every head and tail
    std::size_t catalogue_bytes = 0;
    // The last reply made from it, by the digest of its stock texts, and the
    // read of the stock it was last found to match (0: none), so that a
    // request that finds the same kept stock answers with it at once.
    mutable base::ReadMostlyMutex last_mutex;
    std::array<unsigned char, 32> last_key{};
    std::uint64_t last_stock = 0;
    std::shared_ptr<http::CodedReply> last;

    std::size_t bytes() const {
        std::shared_lock lock(last_mutex);
        std::size_t n = catalogue_bytes;
        if (last) {
            if (last->identity) n += last->identity->size();
            if (last->gzipped) n += last->gzipped->size();
        }
        return n;
    }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view s) {
        const std::uint64_t n = s.size();
        EVP_DigestUpdate(ctx_, &n, sizeof n);
        EVP_DigestUpdate(ctx_, s.data(), s.size());
    }
    void add_raw(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::array<unsigned char, 32> finish() {
        std::array<unsigned char, 32> out{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &size);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string quoted_hex(const std::array<unsigned char, 32>& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (std::size_t i = 0; i < 16; ++i) {
        tag += kHex[d[i] >> 4];
        tag += kHex[d[i] & 15];
    }
    tag += '"';
    return tag;
}

// Every value the catalogue part depends on, each with its length so that no
// two differ only in where one ends.
std::string cache_key(const store::MenuVersion& v, const access::Claims& caller,
                      const std::optional<std::string>& outlet, const ItemListParams& p) {
    std::string key;
    key.reserve(128);
    auto add = [&key](std::string_view part) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    };
    auto add_opt = [&](const std::optional<std::string>& part) {
        if (!part) return key += '-', void();
        key += '+';
        add(*part);
    };
    add(v.epoch);
    add(std::to_string(v.version));
    add(caller.business_id);
    add_opt(outlet);
    add_opt(p.category_id);
    key += p.include_raw ? (*p.include_raw ? 'T' : 'F') : '-';
    key += p.raw_only ? (*p.raw_only ? 'T' : 'F') : '-';
    add_opt(p.search);
    add_opt(p.sort_by);
    return key;
}

// The kept entries, and how many were read since the start (or the last
// clear).
class MenuCache {
public:
    std::shared_ptr<Entry> find(const std::string& key) { return entries_.find(key); }
    void put(const std::string& key, const std::shared_ptr<Entry>& entry) {
        builds_.fetch_add(1, std::memory_order_relaxed);
        entries_.put(key, entry);
    }
    // An entry's reply changed size: the budget may now need room.
    void resized(const std::string& key, const Entry& entry) { entries_.resized(key, entry); }
    MenuCacheStats stats() const {
        return {entries_.size(), entries_.bytes(), builds_.load(std::memory_order_relaxed)};
    }
    void clear() {
        entries_.clear();
        builds_.store(0, std::memory_order_relaxed);
    }
    void set_budget(std::size_t bytes) { entries_.set_budget(bytes); }

private:
    BudgetedEntries<Entry> entries_{std::size_t{64} << 20};
    std::atomic<std::size_t> builds_{0};
};

MenuCache& cache() {
    static MenuCache c;
    return c;
}

// At most this many requests read, encode or compress a whole menu at once;
// the others wait for a turn (and then mostly find the bytes ready).
std::counting_semaphore<>& encode_turns() {
    static std::counting_semaphore<> s(2);
    return s;
}
struct Turn {
    Turn() { encode_turns().acquire(); }
    ~Turn() { encode_turns().release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

// The catalogue part of the items as read now, and whether it is that of
// the version `v` (no write landed while it was read).
struct ReadEntry {
    std::shared_ptr<Entry> entry;
    bool of_version = false;
};
std::expected<ReadEntry, Error> read_entry(db::Connection& conn, const access::Claims& caller,
                                           const std::optional<std::string>& outlet, const ItemListParams& params,
                                           const std::optional<store::MenuVersion>& v) {
    auto page = store::list_items(conn, caller.business_id, outlet, params, std::nullopt);
    if (!page) return std::unexpected(Error::database(page.error()));
    std::vector<Item> items;
    items.reserve(page->rows.size());
    for (ItemRow& row : page->rows) items.push_back(item_from_row(std::move(row)));
    attach_options(conn, items);
    auto after = store::menu_version(conn);
    if (!after) return std::unexpected(Error::database(after.error()));
    const bool of_version = v && *after && (*after)->version == v->version && (*after)->epoch == v->epoch;

    auto entry = std::make_shared<Entry>();
    entry->ids.reserve(items.size());
    entry->heads.reserve(items.size());
    entry->tails.reserve(items.size());
    const std::string& sellable = sellable_text();
    Sha256 digest;
    for (const Item& item : items) {
        std::string text = json::to_json(item);
        // The stock fields follow `updated_at`; a key cannot appear unescaped
        // inside a text value, so the first match is the field itself.
        const std::size_t at = text.find(sellable);
        if (at == std::string::npos) return std::unexpected(Error::internal("item encoding without stock fields"));
        entry->ids.push_back(item.id);
        entry->heads.push_back(text.substr(0, at));
        entry->tails.push_back(text.substr(at + sellable.size()));
        digest.add(entry->heads.back());
        digest.add(entry->tails.back());
        entry->catalogue_bytes += text.size() - sellable.size() + item.id.size();
    }
    entry->digest = digest.finish();
    return ReadEntry{std::move(entry), of_version};
}

// The stock text of each item (none where it is the sellable default).
std::vector<std::optional<std::string>> stock_texts(const Entry& entry, const availability::AvailabilityMap* stock) {
    std::vector<std::optional<std::string>> out(entry.ids.size());
    if (!stock) return out;
    const std::string& sellable = sellable_text();
    for (std::size_t i = 0; i < entry.ids.size(); ++i) {
        auto it = stock->find(entry.ids[i]);
        if (it == stock->end()) continue;
        Item item;
        apply_stock(item, it->second);
        std::string text = stock_text(item);
        if (text != sellable) out[i] = std::move(text);
    }
    return out;
}

std::string assemble(const Entry& entry, const std::vector<std::optional<std::string>>& stock) {
    std::size_t size = 2 + entry.catalogue_bytes;
    for (const auto& s : stock) size += s ? s->size() : sellable_text().size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < entry.ids.size(); ++i) {
        if (i) out += ',';
        out += entry.heads[i];
        out += stock[i] ? *stock[i] : sellable_text();
        out += entry.tails[i];
    }
    out += ']';
    return out;
}

// The reply last made from the kept catalogue part with the kept stock, when
// both still stand, found from memory alone: by the menu's and the stock's
// versions and the business date, each kept in memory between the commits
// that change it, so that no connection is borrowed. No commit of any table
// came between the look-ups (the pool's commit epoch stands around them):
// what was found is of one moment, as one snapshot would read it.
std::shared_ptr<http::CodedReply> reply_from_memory(runtime::AppState& state, const access::Claims& caller,
                                                    const std::optional<std::string>& outlet,
                                                    const ItemListParams& params, bool want_gzip) {
    const db::DbPool& pool = *state.pool;
    const auto before = pool.commit_epoch();
    if (!before) return nullptr;
    const auto key = store::kept_menu_version_now(pool, [&](const store::MenuVersion& version) {
        return cache_key(version, caller, outlet, params);
    });
    if (!key) return nullptr;
    const auto entry = cache().find(*key);
    if (!entry) return nullptr;
    const auto stock = availability::kept_outlet_stock_serial_now(state, caller);
    if (!stock || *stock == 0) return nullptr;
    std::shared_ptr<http::CodedReply> last;
    {
        std::shared_lock lock(entry->last_mutex);
        if (entry->last_stock == *stock) last = entry->last;
    }
    if (!last || (want_gzip && !last->gzipped)) return nullptr;
    if (pool.commit_epoch() != before) return nullptr;
    return last;
}

}  // namespace

std::expected<http::CodedReply, Error> cached_item_list(runtime::AppState& state, const access::Claims& caller,
                                                        const ItemListParams& params, bool want_gzip) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;

    // A till asking again for an unchanged menu.
    if (auto last = reply_from_memory(state, caller, outlet, params, want_gzip)) return *last;

    // Everything else is read on one connection, borrowed once: the stock
    // part first (the availability list's map, kept between the writes and
    // the moments of the clock that change it, and read afresh only when one
    // of them came), then the menu's version and what was not kept of the
    // catalogue part. The versions and the business date that memory did not
    // answer are read on it too, and kept, for the requests that follow.
    std::optional<db::PooledConnection> conn;
    auto stock = availability::kept_outlet_stock(state, caller, conn);
    if (!stock) log::error(kTarget, "availability lookup failed; listing items as sellable: {}", stock.error().text);
    const availability::AvailabilityMap* stock_map = stock && stock->map ? stock->map.get() : nullptr;
    const std::uint64_t stock_serial = stock ? stock->serial : 0;

    if (!conn) {
        auto borrowed = state.pool->acquire();
        if (!borrowed) return std::unexpected(Error::database(borrowed.error()));
        conn.emplace(std::move(*borrowed));
    }
    db::Connection& c = (*conn).get();
    auto version = store::kept_menu_version(*state.pool, c);
    if (!version) return std::unexpected(Error::database(version.error()));

    std::shared_ptr<Entry> entry;
    std::string key;
    if (*version) {
        key = cache_key(**version, caller, outlet, params);
        entry = cache().find(key);
    }
    // The reply made last from this catalogue part and this very stock:
    // nothing to splice, digest or encode.
    if (entry && stock_serial != 0) {
        std::shared_ptr<http::CodedReply> last;
        {
            std::shared_lock lock(entry->last_mutex);
            if (entry->last_stock == stock_serial) last = entry->last;
        }
        if (last && (!want_gzip || last->gzipped)) return *last;
    }
    std::optional<Turn> turn;
    if (!entry) {
        turn.emplace();
        if (*version) entry = cache().find(key);  // built while this request waited
    }
    if (!entry) {
        auto read = read_entry(c, caller, outlet, params, *version);
        if (!read) return std::unexpected(read.error());
        entry = read->entry;
        // Rows read across a write may be of a later version: they answer
        // this request but are not kept under this one.
        if (read->of_version) cache().put(key, entry);
    }

    const auto texts = stock_texts(*entry, stock_map);
    Sha256 reply_digest;
    reply_digest.add_raw(entry->digest.data(), entry->digest.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i]) continue;
        const std::uint64_t index = i;
        reply_digest.add_raw(&index, sizeof index);
        reply_digest.add(*texts[i]);
    }
    const auto reply_key = reply_digest.finish();

    std::shared_ptr<http::CodedReply> reply;
    {
        std::lock_guard lock(entry->last_mutex);
        if (entry->last && entry->last_key == reply_key) {
            reply = entry->last;
            // Another read of the stock that gives the same texts.
            entry->last_stock = stock_serial;
        }
    }
    bool grew = false;
    if (!reply) {
        if (!turn) turn.emplace();
        reply = std::make_shared<http::CodedReply>();
        reply->identity = std::make_shared<const std::string>(assemble(*entry, texts));
        reply->identity_etag = quoted_hex(reply_key);
        reply->gzipped_etag = http::gzip_etag(reply->identity_etag);
        grew = true;
    }
    if (want_gzip && !reply->gzipped) {
        if (!turn) turn.emplace();
        auto copy = std::make_shared<http::CodedReply>(*reply);
        if (auto packed = http::gzip(*copy->identity))
            copy->gzipped = std::make_shared<const std::string>(std::move(*packed));
        reply = std::move(copy);
        grew = true;
    }
    if (grew) {
        {
            std::lock_guard lock(entry->last_mutex);
            entry->last_key = reply_key;
            entry->last_stock = stock_serial;
            entry->last = reply;
        }
        cache().resized(key, *entry);
    }
    return *reply;
}

std::shared_ptr<const http::CodedReply> kept_item_list(runtime::AppState& state, const access::Claims& caller,
                                                       const ItemListParams& params, bool want_gzip) {
    std::optional<std::string> outlet;
    if (caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    return reply_from_memory(state, caller, outlet, params, want_gzip);
}

MenuCacheStats menu_cache_stats() { return cache().stats(); }
void clear_menu_cache() { cache().clear(); }
void set_menu_cache_budget(std::size_t bytes) { cache().set_budget(bytes); }

}  // namespace plivon::catalogue
