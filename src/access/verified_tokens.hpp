#pragma once
// The staff tokens verified last, by their whole text, with the caller they
// speak for: a token's signature and claims never change, so a till that
// sends the same token with every request has it checked (HMAC, decoding,
// parsing) once, not every time, and every request of it shares the one
// caller made then (immutable, so no request copies it).
//
// Only what the token itself says is kept. Its expiry, and every refusal the
// server knows of (a staff member deactivated or removed, a de-authorised
// terminal), are checked on every request by the access layers, from
// memory, so a kept token means nothing about its member: one removed by a
// business wipe or a restore is refused though its token is kept. A token is
// found only by the same text byte for byte (compared in constant time),
// under the same signing secret; a token that fails its check is never kept,
// so a forged one cannot find another's entry.
//
// Bounded twice: at most `max_entries` tokens and `max_bytes` of their texts
// and claims together; past either the oldest kept go first. The access
// layers own the one of a router (install_access_layers).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "access/claims.hpp"
#include "base/read_mostly_mutex.hpp"

namespace plivon::access {

class VerifiedTokens {
public:
    static constexpr std::size_t kDefaultEntries = 4096;
    static constexpr std::size_t kDefaultBytes = std::size_t{4} << 20;

    explicit VerifiedTokens(std::size_t max_entries = kDefaultEntries, std::size_t max_bytes = kDefaultBytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    VerifiedTokens(const VerifiedTokens&) = delete;
    VerifiedTokens& operator=(const VerifiedTokens&) = delete;

    // The caller of `token` when it was verified under `secret` and kept;
    // null otherwise.
    std::shared_ptr<const Claims> find(std::string_view secret, std::string_view token) const;
    // Keeps a token that passed its check under `secret` (a different secret
    // than the kept tokens' drops them all first).
    void keep(std::string_view secret, std::string_view token, std::shared_ptr<const Claims> claims);

    std::size_t size() const;
    std::size_t bytes() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Equal texts, compared without stopping at the first difference.
    struct SameText {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    struct Entry {
        std::shared_ptr<const Claims> claims;
        std::size_t bytes = 0;
    };

    void drop_oldest_locked();

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable base::ReadMostlyMutex mu_;
    std::string secret_;
    std::unordered_map<std::string, Entry, Hash, SameText> entries_;
    std::deque<std::string> order_;  // keys, oldest first
    std::size_t bytes_ = 0;
};

}  // namespace plivon::access
