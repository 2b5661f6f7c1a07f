/*
 * Stores verified claims under one signing secret, with a map for lookup by token text and a queue
 * of the same keys in insertion order. Lookups share the lock and change nothing, so use does not
 * delay an entry's removal; keep holds it alone and updates map, queue and byte total together.
 */
#include "access/verified_tokens.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"

namespace plivon::access {
namespace {

// What an entry holds besides the strings' own bytes (their headers, the
// map's node, the queue's copy of the key and the shared caller's block).
constexpr std::size_t kEntryOverhead = 192 + sizeof(Claims);

std::size_t claims_bytes(const Claims& c) {
    std::size_t n = c.sub.size() + c.org_id.size() + c.business_id.size() + c.role.size();
    if (c.outlet_id) n += c.outlet_id->size();
    if (c.device_id) n += c.device_id->size();
    for (const std::string& p : c.permissions) n += p.size() + sizeof(std::string);
    return n;
}

bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // A differing bit, once set in diff, stays set, so the loop runs the full length wherever the
    // texts differ.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool VerifiedTokens::SameText::operator()(std::string_view a, std::string_view b) const noexcept {
    return same_bytes(a, b);
}

std::shared_ptr<const Claims> VerifiedTokens::find(std::string_view secret, std::string_view token) const {
    std::shared_lock lock(mu_);
    if (entries_.empty() || !same_bytes(secret, secret_)) return nullptr;
    const auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    // The pointer is copied under the lock, so the claims outlive a later removal of the entry.
    return it->second.claims;
}

void VerifiedTokens::keep(std::string_view secret, std::string_view token, std::shared_ptr<const Claims> claims) {
    if (!claims) return;
    const std::size_t size = 2 * token.size() + claims_bytes(*claims) + kEntryOverhead;
    // Checked before dropping anything: the loop below ends on an empty queue, so an oversized
    // entry would clear the store and still go in.
    if (size > max_bytes_ || max_entries_ == 0) return;
    std::unique_lock lock(mu_);
    if (!same_bytes(secret, secret_)) {
        entries_.clear();
        order_.clear();
        bytes_ = 0;
        secret_.assign(secret);
    }
    // Two requests may both miss in find and then keep the same token; the second must not queue
    // its key twice.
    if (entries_.contains(token)) return;
    while (!order_.empty() && (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_)) drop_oldest_locked();
    entries_.emplace(std::string(token), Entry{std::move(claims), size});
    order_.emplace_back(token);
    bytes_ += size;
}

void VerifiedTokens::drop_oldest_locked() {
    if (auto it = entries_.find(order_.front()); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    order_.pop_front();
}

std::size_t VerifiedTokens::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

std::size_t VerifiedTokens::bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
}

}  // namespace plivon::access
