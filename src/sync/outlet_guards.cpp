#include "sync/outlet_guards.hpp"

#include "db/pool.hpp"
#include "server/state.hpp"
#include "server/state_keys.hpp"

namespace plivon::sync {
namespace {

// Length of the White_Space character that `text` starts with, or 0.
std::size_t leading_space_length(std::string_view t) {
    if (t.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && t.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (t.size() < 3) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;                                              // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that `text` ends with, or 0.
std::size_t trailing_space_length(std::string_view t) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
        const auto lead = static_cast<unsigned char>(t[t.size() - n]);
        const bool continuation = (lead & 0xc0) == 0x80;
        if (continuation) continue;
        const std::string_view last = t.substr(t.size() - n);
        return leading_space_length(last) == n ? n : 0;
    }
    return 0;
}

// A device-state key counts only when its value is not blank.
bool device_key_present(const server::AppState& state, std::string_view key) {
    if (!state.pool) return false;
    auto row = state.pool->query_one<std::string>("SELECT value FROM cloud_sync_state WHERE key = ?", key);
    if (!row || !*row) return false;
    return !trim_unicode_whitespace(**row).empty();
}

bool has_device_credential(const server::AppState& state) {
    return device_key_present(state, keys::device_id) && device_key_present(state, keys::device_secret);
}

std::optional<std::string_view> normalise(std::optional<std::string_view> requested) {
    if (!requested) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(*requested);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::expected<std::optional<std::string>, OutletRefusal> own_outlet(const std::optional<std::string>& bound,
                                                                   std::optional<std::string_view> requested) {
    const auto wanted = normalise(requested);
    if (!bound) {
        if (!wanted) return std::optional<std::string>{};
        return std::optional<std::string>{std::string(*wanted)};
    }
    if (!wanted || *wanted == *bound) return bound;
    return std::unexpected(outlet_not_this_terminal());
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (const auto n = leading_space_length(text)) text.remove_prefix(n);
    while (const auto n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

OutletRefusal outlet_not_this_terminal() {
    return OutletRefusal(403, "OUTLET_NOT_THIS_TERMINAL")
        .message("This terminal can only change its own outlet's settings. Use the admin app for other outlets.");
}

std::optional<std::string> device_outlet_id(const server::AppState& state) {
    if (!has_device_credential(state)) return std::nullopt;
    return server::selected_outlet(state);
}

std::expected<void, OutletRefusal> ensure_own_outlet_if_given(const server::AppState& state,
                                                              std::optional<std::string_view> requested) {
    const auto bound = device_outlet_id(state);
    const auto wanted = normalise(requested);
    if (!bound || !wanted || *wanted == *bound) return {};
    return std::unexpected(outlet_not_this_terminal());
}

std::expected<std::optional<std::string>, OutletRefusal> ensure_own_outlet(const server::AppState& state,
                                                                          std::optional<std::string_view> requested) {
    return own_outlet(device_outlet_id(state), requested);
}

std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet(const server::AppState& state,
                                                                               std::optional<std::string> requested) {
    const auto bound = device_outlet_id(state);
    if (!bound) return requested;
    return own_outlet(bound, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
}

std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet_pair(
    const server::AppState& state, std::optional<std::string> requested, std::optional<std::string> fallback) {
    const auto bound = device_outlet_id(state);
    if (!bound) return requested ? std::move(requested) : std::move(fallback);
    return own_outlet(bound, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
}

}  // namespace plivon::sync
